#include "onboard/decode.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/shell.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

constexpr std::size_t kChunk = std::size_t{64} << 10;

bool isUTF8Name(const std::string& encoding) {
  const std::string e = util::ToLower(encoding);
  return e.empty() || e == "utf-8" || e == "utf8";
}

// Where the decoded text stands, for messages: the line being decoded.
struct Position {
  int line = 1;
  void Count(const char* p, std::size_t n) {
    for (const char* end = p + n; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr;
         ++p)
      ++line;
  }
};

errs::error notUTF8(const std::string& name, int line, unsigned char byte) {
  const std::string convert = name == kStdinName ? "pipe it through iconv -f WINDOWS-1250 -t UTF-8 first"
                                                 : fmt::format(
                                                       "convert it first: iconv -f WINDOWS-1250 -t "
                                                       "UTF-8 {} > converted.csv",
                                                       util::ShellWord(name));
  return errs::WithHint(
      errs::UsageErrorf("manifest {} is not UTF-8 text: line {} has the byte 0x{:02X}", name, line, byte),
      fmt::format("name the code page the spreadsheet saved it in, such as --encoding windows-1250 (Central "
                  "European; windows-1252 for Western European), or {}",
                  convert));
}

// The length of the longest prefix of p[0..n) that is whole UTF-8 characters; `bad` is set at an
// invalid byte (then the prefix ends before it), left alone when only an unfinished character at
// the end is missing its last bytes.
std::size_t validUTF8Prefix(const unsigned char* p, std::size_t n, bool& bad) {
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes of ASCII at a time: nearly all of a real manifest.
    while (i + 8 <= n) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      bad = true;
      return i;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return i;  // unfinished: the rest comes with the next read
      const unsigned char b = p[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
        bad = true;
        return i;
      }
    }
    i += len;
  }
  return i;
}

// Hands out decoded text made a chunk at a time by `Fill`, in pieces of any size.
class Decoder {
 public:
  virtual ~Decoder() = default;

  errs::Result<std::size_t> Read(char* buf, std::size_t cap) {
    while (at_ == out_.size()) {
      out_.clear();
      at_ = 0;
      TRY_ASSIGN(const bool more, Fill(out_));
      if (!more && out_.empty()) return 0;
    }
    const std::size_t n = std::min(cap, out_.size() - at_);
    std::memcpy(buf, out_.data() + at_, n);
    at_ += n;
    return n;
  }

 protected:
  // Appends the next decoded text to `out`; false at the end of the input.
  virtual errs::Result<bool> Fill(std::string& out) = 0;

 private:
  std::string out_;
  std::size_t at_ = 0;
};

// UTF-8 passed through after a check; `head` holds the bytes read while looking for a byte order mark.
class UTF8Decoder : public Decoder {
 public:
  UTF8Decoder(ByteSource raw, std::string head, std::string name)
      : raw_(std::move(raw)), pending_(std::move(head)), name_(std::move(name)) {}

 protected:
  errs::Result<bool> Fill(std::string& out) override {
    // An unfinished character (or the bytes after a byte order mark) goes first.
    out.swap(pending_);
    pending_.clear();
    const std::size_t keep = out.size();
    out.resize(keep + kChunk);
    TRY_ASSIGN(const std::size_t got, raw_(out.data() + keep, kChunk));
    out.resize(keep + got);
    bool bad = false;
    const std::size_t ok =
        validUTF8Prefix(reinterpret_cast<const unsigned char*>(out.data()), out.size(), bad);
    pos_.Count(out.data(), ok);
    if (bad || (got == 0 && ok < out.size())) {
      return errs::fail(notUTF8(name_, pos_.line, static_cast<unsigned char>(out[ok])));
    }
    pending_.assign(out, ok);
    out.resize(ok);
    return got != 0;
  }

 private:
  ByteSource raw_;
  std::string pending_;
  std::string name_;
  Position pos_;
};

struct IconvCloser {
  void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

// Any other encoding through iconv.
class IconvDecoder : public Decoder {
 public:
  IconvDecoder(ByteSource raw, std::string head, iconv_t cd, std::string encoding, std::string name)
      : raw_(std::move(raw)),
        in_(std::move(head)),
        cd_(cd),
        encoding_(std::move(encoding)),
        name_(std::move(name)) {}

 protected:
  errs::Result<bool> Fill(std::string& out) override {
    // What is left of the last read (a character cut at its end) goes first.
    const std::size_t keep = in_.size();
    in_.resize(keep + kChunk);
    TRY_ASSIGN(const std::size_t got, raw_(in_.data() + keep, kChunk));
    in_.resize(keep + got);
    // A byte decodes to at most four of UTF-8 (a pair of UTF-16 units to four as well).
    out.resize(in_.size() * 4 + 16);
    char* src = in_.data();
    std::size_t srcLeft = in_.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    const std::size_t r = ::iconv(static_cast<iconv_t>(cd_.get()), &src, &srcLeft, &dst, &dstLeft);
    const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
    out.resize(out.size() - dstLeft);
    pos_.Count(out.data(), out.size());
    if (err == EILSEQ) {
      return errs::fail(errs::WithHint(
          errs::UsageErrorf("manifest {} is not {} text: line {} has the byte 0x{:02X}, which is no "
                            "character there",
                            name_, encoding_, pos_.line, static_cast<unsigned char>(*src)),
          "check which encoding the file was saved in and name it with --encoding"));
    }
    // EINVAL: a character cut at the end of what was read; the rest comes with the next read.
    in_.erase(0, in_.size() - srcLeft);
    if (got == 0) {
      if (!in_.empty()) {
        return errs::fail(errs::UsageErrorf("manifest {} ends in the middle of a character ({}, line {})",
                                            name_, encoding_, pos_.line));
      }
      return false;
    }
    return true;
  }

 private:
  ByteSource raw_;
  std::string in_;
  std::unique_ptr<void, IconvCloser> cd_;
  std::string encoding_;
  std::string name_;
  Position pos_;
};

errs::Result<iconv_t> openIconv(const std::string& encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr): iconv's own error value
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("--encoding {}: not an encoding this system can read", util::Quote(encoding)),
        "name the code page the file was saved in, such as windows-1250, windows-1252, iso-8859-2 or "
        "iso-8859-1 (`iconv -l` lists them all)"));
  }
  return cd;
}

}  // namespace

errs::error CheckEncoding(const std::string& encoding) {
  if (isUTF8Name(encoding)) return {};
  auto cd = openIconv(encoding);
  if (!cd) return cd.error();
  ::iconv_close(*cd);
  return {};
}

errs::Result<ByteSource> DecodedSource(ByteSource raw, const std::string& encoding, const std::string& name) {
  // The first bytes tell a byte order mark.
  std::string head(4, '\0');
  std::size_t have = 0;
  while (have < 3) {
    TRY_ASSIGN(const std::size_t got, raw(head.data() + have, 3 - have));
    if (got == 0) break;
    have += got;
  }
  head.resize(have);
  std::string from = encoding;
  if (util::StartsWith(head, "\xEF\xBB\xBF")) {
    head.erase(0, 3);
    from.clear();
  } else if (util::StartsWith(head, "\xFF\xFE")) {
    head.erase(0, 2);
    from = "UTF-16LE";
  } else if (util::StartsWith(head, "\xFE\xFF")) {
    head.erase(0, 2);
    from = "UTF-16BE";
  }
  if (isUTF8Name(from)) {
    std::shared_ptr<Decoder> d = std::make_shared<UTF8Decoder>(std::move(raw), std::move(head), name);
    return ByteSource([d](char* buf, std::size_t cap) { return d->Read(buf, cap); });
  }
  TRY_ASSIGN(iconv_t cd, openIconv(from));
  std::shared_ptr<Decoder> d =
      std::make_shared<IconvDecoder>(std::move(raw), std::move(head), cd, from, name);
  return ByteSource([d](char* buf, std::size_t cap) { return d->Read(buf, cap); });
}

}  // namespace tamrix::onboard
