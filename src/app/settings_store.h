#pragma once

#include <QString>

#include <memory>

class QSettings;

namespace kestrova {

// The keys that survive a restart.
namespace settings_key {
inline constexpr char kText3[] = "Text3";
inline constexpr char kLastFolder[] = "LastFolder";
inline constexpr char kExtension[] = "Extension";
inline constexpr char kLastFolderDot[] = "LastFolderDot";
inline constexpr char kSnapshot[] = "Snapshot";
}  // namespace settings_key

// Per-user text values under application "Marrowby", section "Kestrova". An absent key and a key
// holding the empty text stay different. Nothing is cached: every read asks the store.
class SettingsStore {
 public:
  // The user's own store (Marrowby/Marrowby.ini in the user's configuration folder).
  SettingsStore();
  // A store kept in the given INI file.
  explicit SettingsStore(const QString& ini_path);
  ~SettingsStore();

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  QString Read(const QString& key, const QString& default_text = {}) const;
  bool Contains(const QString& key) const;
  // Raises a failure when the store cannot be written; the value is then not stored.
  void Write(const QString& key, const QString& text);

  QString file_name() const;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace kestrova
