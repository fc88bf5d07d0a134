// ZIP helpers for the archive tests and fuzz seeds: a reader of the central
// directory that shows every field the exports promise, and a writer of
// hand-made archives (any name, any declared size, any method or CRC) for
// hostile inputs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quirelle::testing {

struct ZipEntryInfo {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint32_t externalAttrs = 0;
  uint64_t localOffset = 0;
  std::string extra;         // the central directory's extra fields
  std::string data;          // the unpacked content (read through libarchive)
  bool hasUnixTime = false;  // extended timestamp 0x5455 with mtime only
  int64_t unixTime = 0;
};

// A hand-made entry: `data` is stored as given (already compressed when
// `method` is 8); `crc` and `declaredSize` are written as given.
struct RawEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t declaredSize = 0;
  uint32_t externalAttrs = 0;  // high 16 bits: Unix mode
  uint16_t madeBy = 0x031e;    // Unix, version 3.0
  uint16_t flags = 0x0800;     // UTF-8 names
};

namespace zip_detail {

inline uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

inline uint32_t get32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(get16(s, at)) |
         static_cast<uint32_t>(get16(s, at + 2)) << 16;
}

inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace zip_detail
using zip_detail::get16;
using zip_detail::get32;
using zip_detail::put16;
using zip_detail::put32;

// The CRC-32 of `data` (ZIP polynomial).
inline uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// A stored (uncompressed) entry with a correct CRC and size.
inline RawEntry StoredEntry(std::string name, std::string data) {
  RawEntry e;
  e.name = std::move(name);
  e.crc = Crc32(data);
  e.declaredSize = static_cast<uint32_t>(data.size());
  e.data = std::move(data);
  e.externalAttrs = 0100644u << 16;
  return e;
}

// An archive of `entries`, without data descriptors.
inline std::string BuildZip(const std::vector<RawEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawEntry& e : entries) {
    auto offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);       // time
    put16(out, 0x5a21);  // date 2025-01-01
    put32(out, e.crc);
    put32(out, static_cast<uint32_t>(e.data.size()));
    put32(out, e.declaredSize);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, e.madeBy);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x5a21);
    put32(central, e.crc);
    put32(central, static_cast<uint32_t>(e.data.size()));
    put32(central, e.declaredSize);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.externalAttrs);
    put32(central, offset);
    central += e.name;
  }
  auto cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// A well-formed Deflate archive of `files` (name -> content), made with
// libarchive.
inline std::string DeflateZip(
    const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  archive_write_set_options(a, "hdrcharset=UTF-8");
  std::string out(1 << 24, '\0');
  size_t used = 0;
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Every entry of the archive in central-directory order, with its content;
// `ok` false when the archive cannot be parsed.
inline std::vector<ZipEntryInfo> ReadZip(std::string_view zip, bool& ok) {
  ok = false;
  std::vector<ZipEntryInfo> entries;
  if (zip.size() < 22) return entries;
  size_t eocd = zip.size() - 22;
  if (get32(zip, eocd) != 0x06054b50) return entries;
  uint16_t count = get16(zip, eocd + 10);
  uint32_t cd_size = get32(zip, eocd + 12);
  uint32_t cd_offset = get32(zip, eocd + 16);
  if (static_cast<uint64_t>(cd_offset) + cd_size > eocd) return entries;
  size_t at = cd_offset;
  for (uint16_t i = 0; i < count; ++i) {
    if (at + 46 > eocd || get32(zip, at) != 0x02014b50) return {};
    ZipEntryInfo e;
    e.flags = get16(zip, at + 8);
    e.method = get16(zip, at + 10);
    e.dosTime = get16(zip, at + 12);
    e.dosDate = get16(zip, at + 14);
    e.crc = get32(zip, at + 16);
    e.compressedSize = get32(zip, at + 20);
    e.size = get32(zip, at + 24);
    uint16_t name_len = get16(zip, at + 28);
    uint16_t extra_len = get16(zip, at + 30);
    uint16_t comment_len = get16(zip, at + 32);
    e.externalAttrs = get32(zip, at + 38);
    e.localOffset = get32(zip, at + 42);
    e.name = std::string(zip.substr(at + 46, name_len));
    e.extra = std::string(zip.substr(at + 46 + name_len, extra_len));
    for (size_t x = 0; x + 4 <= e.extra.size();) {
      uint16_t id = get16(e.extra, x);
      uint16_t len = get16(e.extra, x + 2);
      if (id == 0x5455 && len >= 5 && x + 4 + len <= e.extra.size()) {
        e.hasUnixTime = e.extra[x + 4] == 1;
        e.unixTime = static_cast<int32_t>(get32(e.extra, x + 5));
      }
      x += 4 + len;
    }
    at += 46 + name_len + extra_len + comment_len;
    entries.push_back(std::move(e));
  }
  if (count == 0) {
    ok = true;
    return entries;
  }
  // Contents through libarchive, matched by position.
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return {};
  }
  size_t idx = 0;
  archive_entry* ae;
  int r;
  // ARCHIVE_WARN: a UTF-8 name that the C locale cannot show; the data is
  // still read.
  while ((r = archive_read_next_header(a, &ae)) == ARCHIVE_OK ||
         r == ARCHIVE_WARN) {
    if (idx >= entries.size()) break;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      entries[idx].data.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
      archive_read_free(a);
      return {};
    }
    ++idx;
  }
  archive_read_free(a);
  ok = idx == entries.size();
  return entries;
}

}  // namespace quirelle::testing
