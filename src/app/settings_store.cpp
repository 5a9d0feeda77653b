/*
 * Stores per-user text values through QSettings in INI format, with every key prefixed by one
 * fixed section name so all values sit in one group.
 */
#include "settings_store.h"

#include "raised_error.h"

#include <QSettings>

namespace kestrova {

namespace {

constexpr char kOrganisation[] = "Marrowby";
constexpr char kSection[] = "Kestrova";

// For example, "LastFolder" becomes the section name, then "/LastFolder".
QString SectionKey(const QString& key) {
  return QLatin1String(kSection) + u'/' + key;
}

}  // namespace

// The same string serves as both organisation and application name, so the file and its folder
// share that name.
SettingsStore::SettingsStore()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QLatin1String(kOrganisation),
                                            QLatin1String(kOrganisation))) {}

SettingsStore::SettingsStore(const QString& ini_path)
    : settings_(std::make_unique<QSettings>(ini_path, QSettings::IniFormat)) {}

SettingsStore::~SettingsStore() = default;

QString SettingsStore::Read(const QString& key, const QString& default_text) const {
  // Another operation, or another running copy, may have written since the last read.
  settings_->sync();
  // Returns default_text only when the key is absent; a stored empty text comes back as empty.
  return settings_->value(SectionKey(key), default_text).toString();
}

bool SettingsStore::Contains(const QString& key) const {
  settings_->sync();
  return settings_->contains(SectionKey(key));
}

void SettingsStore::Write(const QString& key, const QString& text) {
  settings_->setValue(SectionKey(key), text);
  // Writes to disk at once, so the status check below reflects this write; a failure raises a
  // permission-denied error.
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    RaisePermissionDenied();
  }
}

QString SettingsStore::file_name() const {
  return settings_->fileName();
}

}  // namespace kestrova
