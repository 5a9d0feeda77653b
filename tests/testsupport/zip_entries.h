#pragma once

// The entries of a zip read back with libarchive, for tests of what Kestrova stores in zips. The
// test links PkgConfig::ARCHIVE.

#include <QFile>
#include <QMap>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

namespace kestrova::testing {

// Every entry of the zip, path -> bytes; empty when the zip cannot be read to its end. With
// `stored`, false when any entry is compressed.
inline QMap<QString, QByteArray> ZipEntries(const QString& path, bool* stored = nullptr) {
  QMap<QString, QByteArray> entries;
  archive* zip = archive_read_new();
  archive_read_support_format_zip(zip);
  bool whole =
      archive_read_open_filename(zip, QFile::encodeName(path).constData(), 1 << 16) == ARCHIVE_OK;
  bool all_stored = true;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while (whole && (status = archive_read_next_header(zip, &entry)) == ARCHIVE_OK) {
    QByteArray bytes(static_cast<qsizetype>(archive_entry_size(entry)), '\0');
    whole = archive_read_data(zip, bytes.data(), static_cast<std::size_t>(bytes.size())) ==
            bytes.size();
    entries[QString::fromUtf8(archive_entry_pathname(entry))] = bytes;
    // libarchive names each entry's compression in its format name.
    all_stored = all_stored && QString::fromUtf8(archive_format_name(zip)).contains("uncompressed");
  }
  whole = whole && status == ARCHIVE_EOF;
  archive_read_free(zip);
  if (stored != nullptr) {
    *stored = all_stored;
  }
  return whole ? entries : QMap<QString, QByteArray>{};
}

}  // namespace kestrova::testing
