// Inline rendering: one left-to-right scan over a line that recognises
// backslash escapes, code spans, formulas, wiki links, images, links,
// emphasis, tags and bare web addresses, and writes every other character
// escaped. Also
// links, wiki links, images and the address check.
//
// The scan searches forward for closing delimiters, backtick runs, "]]",
// brackets and parentheses. Done naively each search may run to the end of
// the line, which makes adversarial lines quadratic; LineIndex answers the
// same questions from the small indexes of markdown_index.h, built once per
// line, with results identical to the plain searches (the tests compare
// both).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "markdown.h"
#include "markdown_index.h"
#include "path_rules.h"
#include "text.h"

namespace quirelle {

namespace {

constexpr size_t npos = std::string_view::npos;

// The characters a backslash escapes; "$" among them, so that "\$" is a
// literal dollar that opens no formula.
bool isEscapable(char c) {
  return std::strchr("\\`*_{}[]()#+-.!|~<>$", c) != nullptr && c != '\0';
}

// A byte that can never be the start of any rule, copied as it is.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = true;
  for (unsigned char c : std::string_view("\\`[!*_~#h$&'<>\"")) t[c] = false;
  return t;
}();

// One character escaped as EscapeHTMLTo escapes it: the scanner writes the
// bytes of unfinished constructs one at a time.
void escapeCharTo(std::string& out, char c) {
  if (const char* e = kHTMLEscapes[static_cast<unsigned char>(c)]) {
    out += e;
  } else {
    out += c;
  }
}

// ---- Address check ------------------------------------------------------

// A byte that makes any address with a scheme malformed: ASCII control
// characters and backslashes (which browsers read as "/"). A "%" is checked
// with the two bytes after it.
bool badURLByte(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F || c == '\\') return true;
  if (c == '%')
    return i + 2 >= s.size() || HexValue(s[i + 1]) < 0 ||
           HexValue(s[i + 2]) < 0;
  return false;
}

bool isUnreservedOrSubDelim(unsigned char c) {
  if (c >= 0x80) return true;  // international names pass to the browser
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("-._~!$&'()*+,;=%", c) != nullptr && c != 0;
}

// RFC 3986 authority: [userinfo "@"] host [":" port], host a name or an
// IP literal in brackets. The host must not be empty.
bool validAuthority(std::string_view auth) {
  size_t at = auth.rfind('@');
  if (at != npos) {
    for (unsigned char c : auth.substr(0, at)) {
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
    }
    auth.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == npos || close == 1) return false;
    for (unsigned char c : auth.substr(1, close - 1)) {
      if (HexValue(c) < 0 && c != ':' && c != '.' && c != 'v' && c != 'V') {
        return false;
      }
    }
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = auth.rfind(':');
    std::string_view host = auth.substr(0, colon);
    if (colon != npos) port = auth.substr(colon + 1);
    if (host.empty()) return false;
    for (unsigned char c : host) {
      if (!isUnreservedOrSubDelim(c)) return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The part of safeURL that looks at the scheme and authority, for an
// address already trimmed and free of bad bytes.
SafeURL checkStructure(std::string_view a) {
  SafeURL refused;
  size_t colon = a.find(':');
  bool has_scheme = false;
  if (colon != npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(a[0]))) {
    has_scheme = true;
    for (size_t k = 1; k < colon; ++k) {
      unsigned char c = static_cast<unsigned char>(a[k]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
        has_scheme = false;
        break;
      }
    }
  }
  if (!has_scheme) {
    if (a.starts_with("//") || a.starts_with("\\")) return refused;
    size_t seg_end = a.find_first_of("/?#");
    if (colon != npos && colon < seg_end) return refused;
    return {std::string(a), false, true};
  }
  std::string scheme = ToLower(a.substr(0, colon));
  if (scheme != "mailto") {
    if (scheme != "http" && scheme != "https") return refused;
    std::string_view rest = a.substr(colon + 1);
    if (!rest.starts_with("//")) return refused;
    rest.remove_prefix(2);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    if (!validAuthority(auth)) return refused;
  }
  // Browsers read a backslash as "/" in these schemes.
  if (a.find('\\') != npos) return refused;
  return {std::string(a), true, true};
}

// ---- Line index -----------------------------------------------------------

// Passes the characters a bare web address runs over: stops at the first
// white space or "<".
struct AddressCharPass {
  size_t operator()(std::string_view s, size_t i) const {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      return b == '<' || b == ' ' || (b >= '\t' && b <= '\r') ? 0 : 1;
    }
    size_t len;
    return IsSpace(DecodeUtf8(s, i, len)) ? 0 : len;
  }
};

// Passes the bytes an address with a scheme may hold: stops at the first it
// may not.
struct AddressBytePass {
  size_t operator()(std::string_view s, size_t i) const {
    return badURLByte(s, i) ? 0 : 1;
  }
};

// The indexes of one line (markdown_index.h). Each has a budget of plain
// searching of its own, so searches that defeat one index do not make the
// others build theirs.
struct LineIndex {
  explicit LineIndex(std::string_view line)
      : text(line),
        budgets{SearchBudget(line.size()), SearchBudget(line.size()),
                SearchBudget(line.size()), SearchBudget(line.size()),
                SearchBudget(line.size()), SearchBudget(line.size()),
                SearchBudget(line.size())},
        backticks(line, budgets[0]),
        brackets(line, budgets[1]),
        parens(line, ")", budgets[2]),
        open_brackets(line, "[", budgets[3]),
        double_closes(line, "]]", budgets[4]),
        math(line, budgets[6]),
        emphasis(line, backticks, math, budgets[5]),
        address_ends(line),
        bad_address_bytes(line) {}
  LineIndex(const LineIndex&) = delete;
  LineIndex& operator=(const LineIndex&) = delete;

  std::string_view text;
  SearchBudget budgets[7];
  BacktickIndex backticks;
  BracketIndex brackets;
  NeedleIndex parens, open_brackets, double_closes;
  MathIndex math;
  EmphasisIndex emphasis;
  StopIndex<AddressCharPass> address_ends;
  StopIndex<AddressBytePass> bad_address_bytes;
};

ParsedLink parseLinkAt(LineIndex& idx, size_t s, size_t end) {
  std::string_view t = idx.text;
  ParsedLink r;
  if (s >= end || t[s] != '[') return r;
  size_t close = idx.brackets.close(s, end);
  if (close == npos) return r;
  if (close + 1 >= end || t[close + 1] != '(') return r;
  size_t paren = idx.parens.next(close + 2, end);
  if (paren == npos) return r;
  std::string_view dest = TrimSpace(t.substr(close + 2, paren - close - 2));
  if (dest.size() >= 2 && dest.front() == '<' && dest.back() == '>') {
    dest = dest.substr(1, dest.size() - 2);
  }
  size_t title = dest.find(" \"");
  if (title != npos) dest = dest.substr(0, title);
  r.text = t.substr(s + 1, close - s - 1);
  r.dest = dest;
  r.consumed = paren + 1 - s;
  r.found = true;
  return r;
}

std::string decodedPath(std::string_view path) {
  std::optional<std::string> out = PercentDecode(path, /*plus_space=*/false);
  return out ? std::move(*out) : std::string(path);
}

}  // namespace

// ---- Scanner ---------------------------------------------------------------

// The inline scan of s[a, b) of one line. Declared here rather than in the
// header: it is the shared state of one line's recursion.
class InlineScan {
 public:
  InlineScan(const Renderer& r, std::string_view line) : r_(r), s_(line) {}

  void scan(std::string& out, size_t a, size_t b, int depth);
  void link(std::string& out, size_t ta, size_t tb, std::string_view dest,
            int depth);

 private:
  bool emphasis(std::string& out, size_t a, size_t b, size_t& i, int depth);
  bool tag(std::string& out, size_t a, size_t b, size_t& i);
  bool bareURL(std::string& out, size_t a, size_t b, size_t& i);

  // The line's indexes, made when the scan first needs one: most lines need
  // none.
  LineIndex& idx() {
    if (!idx_) idx_.emplace(s_);
    return *idx_;
  }

  const Renderer& r_;
  std::string_view s_;
  std::optional<LineIndex> idx_;
};

void InlineScan::scan(std::string& out, size_t a, size_t b, int depth) {
  if (depth >= kMaxInlineDepth) {
    EscapeHTMLTo(out, s_.substr(a, b - a));
    return;
  }
  size_t i = a;
  while (i < b) {
    unsigned char c = static_cast<unsigned char>(s_[i]);
    if (kPlain[c]) {
      size_t j = i + 1;
      while (j < b && kPlain[static_cast<unsigned char>(s_[j])]) ++j;
      out.append(s_.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '\\':
        if (i + 1 < b && isEscapable(s_[i + 1])) {
          escapeCharTo(out, s_[i + 1]);
          i += 2;
          continue;
        }
        break;
      case '`': {
        size_t n = idx().backticks.runLength(i, b);
        size_t e = i + n;
        size_t q = e < b ? idx().backticks.find(e, n, b) : npos;
        if (q == npos) {
          out.append(n, '`');
          i = e;
          continue;
        }
        size_t ca = e, cb = q;
        if (cb - ca >= 2 && s_[ca] == ' ' && s_[cb - 1] == ' ') ++ca, --cb;
        out += "<code>";
        EscapeHTMLTo(out, s_.substr(ca, cb - ca));
        out += "</code>";
        i = q + n;
        continue;
      }
      case '[':
        if (i + 1 < b && s_[i + 1] == '[') {
          size_t q = idx().double_closes.next(i + 2, b);
          if (q != npos && idx().open_brackets.next(i + 2, b) >= q) {
            r_.wiki(out, s_.substr(i + 2, q - i - 2));
            i = q + 2;
          } else {
            out += '[';
            ++i;
          }
          continue;
        } else {
          ParsedLink p = parseLinkAt(idx(), i, b);
          if (p.found) {
            size_t ta = i + 1;
            link(out, ta, ta + p.text.size(), p.dest, depth);
            i += p.consumed;
            continue;
          }
        }
        break;
      case '!':
        if (i + 1 < b && s_[i + 1] == '[') {
          ParsedLink p = parseLinkAt(idx(), i + 1, b);
          if (p.found) {
            r_.image(out, p.text, p.dest);
            i += 1 + p.consumed;
            continue;
          }
        }
        break;
      case '$': {
        // A formula is kept as written, for the page to typeset; a "$$"
        // that opens none is text, both dollars at once.
        const bool display = i + 1 < b && s_[i + 1] == '$';
        size_t e = idx().math.close(i, b);
        if (e == npos) {
          out += display ? "$$" : "$";
          i += display ? 2 : 1;
          continue;
        }
        const size_t dlen = display ? 2 : 1;
        out +=
            display ? "<span class=\"math display\">" : "<span class=\"math\">";
        EscapeHTMLTo(out, s_.substr(i + dlen, e - i - 2 * dlen));
        out += "</span>";
        i = e;
        continue;
      }
      case '*':
      case '_':
      case '~':
        if (emphasis(out, a, b, i, depth)) continue;
        break;
      case '#':
        if (tag(out, a, b, i)) continue;
        break;
      case 'h':
        if (bareURL(out, a, b, i)) continue;
        break;
      default:
        break;
    }
    // The character itself: every rule byte is ASCII.
    escapeCharTo(out, s_[i]);
    ++i;
  }
}

bool InlineScan::emphasis(std::string& out, size_t a, size_t b, size_t& i,
                          int depth) {
  char c = s_[i];
  size_t dlen = i + 1 < b && s_[i + 1] == c ? 2 : 1;
  if (c == '~' && dlen == 1) return false;
  if (c == '_' && i > a && isWordRune(PrevChar(s_, a, i))) return false;
  size_t after = i + dlen;
  if (after >= b || s_[after] == ' ') return false;
  std::string_view delim = s_.substr(i, dlen);
  size_t f = idx().emphasis.close(after, b, delim);
  if (f == npos) return false;
  size_t end = f + dlen;
  if (c == '_' && end < b) {
    size_t len;
    if (isWordRune(DecodeUtf8(s_, end, len))) return false;
  }
  const char* el = c == '~' ? "del" : dlen == 2 ? "strong" : "em";
  out += '<';
  out += el;
  out += '>';
  scan(out, after, f, depth + 1);
  out += "</";
  out += el;
  out += '>';
  i = end;
  return true;
}

bool InlineScan::tag(std::string& out, size_t a, size_t b, size_t& i) {
  if (i > a) {
    char32_t p = PrevChar(s_, a, i);
    if (!IsSpace(p) && p != '(' && p != ',' && p != ';') return false;
  }
  size_t j = i + 1;
  bool first = true;
  while (j < b) {
    unsigned char u = static_cast<unsigned char>(s_[j]);
    size_t len = 1;
    char32_t ch = u < 0x80 ? u : DecodeUtf8(s_, j, len);
    bool ok = ch == '_' || IsLetter(ch) || IsNumber(ch) ||
              (!first && (ch == '/' || ch == '-'));
    if (!ok) break;
    first = false;
    j += len;
  }
  if (first) return false;
  std::string_view name = s_.substr(i + 1, j - i - 1);
  while (!name.empty() && (name.back() == '/' || name.back() == '-')) {
    name.remove_suffix(1);
  }
  if (!hasLetter(name)) return false;
  std::string href = r_.TagHref ? r_.TagHref(ToLower(name)) : "#";
  out += "<a class=\"tag\" href=\"";
  EscapeHTMLTo(out, href);
  out += "\">#";
  EscapeHTMLTo(out, name);
  out += "</a>";
  i += 1 + name.size();
  return true;
}

bool InlineScan::bareURL(std::string& out, size_t a, size_t b, size_t& i) {
  std::string_view rest = s_.substr(i, b - i);
  if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
    return false;
  }
  if (i > a) {
    char32_t p = PrevChar(s_, a, i);
    if (!IsSpace(p) && p != '(') return false;
  }
  size_t e = std::min(idx().address_ends.next(i), b);
  while (e > i && s_[e - 1] != '\0' &&
         std::strchr(".,;:!?)", s_[e - 1]) != nullptr) {
    --e;
  }
  std::string_view cand = s_.substr(i, e - i);
  // Bytes no address may hold are found from a shared index, so a line of
  // many refused candidates stays linear; a "%" near the end is checked
  // within the candidate.
  if (idx().bad_address_bytes.next(i) < e) return false;
  for (size_t k = cand.size() >= 2 ? cand.size() - 2 : 0; k < cand.size();
       ++k) {
    if (badURLByte(cand, k)) return false;
  }
  if (!checkStructure(cand).accepted) return false;
  out += "<a href=\"";
  EscapeHTMLTo(out, cand);
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
  EscapeHTMLTo(out, cand);
  out += "</a>";
  i = e;
  return true;
}

void InlineScan::link(std::string& out, size_t ta, size_t tb,
                      std::string_view dest, int depth) {
  auto text = [&] { scan(out, ta, tb, depth + 1); };
  SafeURL u = safeURL(dest);
  if (!u.accepted) {
    text();
    return;
  }
  if (u.external) {
    out += "<a href=\"";
    EscapeHTMLTo(out, u.address);
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
    text();
    out += "</a>";
    return;
  }
  std::string_view addr = u.address;
  size_t hash = addr.find('#');
  std::string_view fragment = hash == npos ? "" : addr.substr(hash + 1);
  std::string path = decodedPath(addr.substr(0, hash));
  std::string lower = ToLower(path);
  if (lower.ends_with(".md") && r_.Resolve) {
    std::string target = joinRel(r_.Dir, path);
    if (target.ends_with(".md")) target.resize(target.size() - 3);
    auto [id, found] = r_.Resolve(target);
    if (found && r_.NoteHref) {
      out += "<a class=\"wikilink\" href=\"";
      EscapeHTMLTo(out, r_.NoteHref(id, std::string(fragment)));
      out += "\">";
      text();
      out += "</a>";
      return;
    }
  }
  if (path.empty() && !fragment.empty()) {
    out += "<a href=\"#";
    EscapeHTMLTo(out, Slug(fragment));
    out += "\">";
    text();
    out += "</a>";
    return;
  }
  // A file of the folder that is no note (an attachment): a link to it.
  std::string file = path.empty() ? "" : joinRel(r_.Dir, path);
  if (r_.FileSrc && !file.empty() && !lower.ends_with(".md")) {
    out += "<a class=\"file\" href=\"";
    EscapeHTMLTo(out, r_.FileSrc(file));
    out += "\">";
    text();
    out += "</a>";
    return;
  }
  text();
}

// ---- Renderer methods ------------------------------------------------------

void Renderer::inlineTo(std::string& out, std::string_view text) const {
  InlineScan scan(*this, text);
  scan.scan(out, 0, text.size(), 0);
}

std::string Renderer::InlineHTML(std::string_view text) const {
  std::string out;
  inlineTo(out, text);
  return out;
}

void Renderer::wiki(std::string& out, std::string_view inside) const {
  WikiParts w = splitWiki(inside);
  std::string shown;
  if (!w.alias.empty()) {
    shown = w.alias;
  } else if (!w.heading.empty()) {
    shown = w.target.empty() ? w.heading : w.target + " \u203A " + w.heading;
  } else {
    shown = w.target;
  }
  if (w.target.empty()) {
    out += "<a class=\"wikilink\" href=\"#";
    EscapeHTMLTo(out, Slug(w.heading));
    out += "\">";
    EscapeHTMLTo(out, shown);
    out += "</a>";
    return;
  }
  if (Resolve) {
    auto [id, found] = Resolve(w.target);
    if (found) {
      out += "<a class=\"wikilink\" href=\"";
      EscapeHTMLTo(out, NoteHref ? NoteHref(id, w.heading) : "#");
      out += "\">";
      EscapeHTMLTo(out, shown);
      out += "</a>";
      return;
    }
  }
  out += "<a class=\"wikilink missing\" href=\"";
  EscapeHTMLTo(out, MissingHref ? MissingHref(w.target) : "#");
  out += "\">";
  EscapeHTMLTo(out, shown);
  out += "</a>";
}

void Renderer::image(std::string& out, std::string_view alt,
                     std::string_view dest) const {
  SafeURL u = safeURL(dest);
  if (!u.accepted || u.external) {
    out += "<span class=\"img-external\">[";
    EscapeHTMLTo(out, alt);
    out += " \u2014 ";
    EscapeHTMLTo(out, dest);
    out += "]</span>";
    return;
  }
  std::string_view addr = u.address;
  addr = addr.substr(0, addr.find('#'));
  addr = addr.substr(0, addr.find('?'));
  std::string path = joinRel(Dir, decodedPath(addr));
  if (FileSrc && imageTypes().contains(ExtensionOf(path))) {
    out += "<img src=\"";
    EscapeHTMLTo(out, FileSrc(path));
    out += "\" alt=\"";
    EscapeHTMLTo(out, alt);
    out += "\" loading=\"lazy\">";
    return;
  }
  EscapeHTMLTo(out, alt);
}

// ---- Free functions
// ----------------------------------------------------------

SafeURL safeURL(std::string_view address) {
  std::string_view a = TrimSpace(address);
  if (a.empty()) return {};
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c < 0x20 || c == 0x7F) return {};
    if (c == '%' && (i + 2 >= a.size() || HexValue(a[i + 1]) < 0 ||
                     HexValue(a[i + 2]) < 0)) {
      return {};
    }
  }
  return checkStructure(a);
}

std::string joinRel(std::string_view dir, std::string_view rel) {
  std::vector<std::string_view> segs;
  auto add = [&segs](std::string_view p, bool resolve) {
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == npos) slash = p.size();
      std::string_view seg = p.substr(start, slash - start);
      start = slash + 1;
      if (!resolve) {
        segs.push_back(seg);
      } else if (seg.empty() || seg == ".") {
        continue;
      } else if (seg == "..") {
        if (!segs.empty()) segs.pop_back();
      } else {
        segs.push_back(seg);
      }
    }
  };
  if (!dir.empty()) add(dir, false);
  add(rel, true);
  std::string out;
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out += '/';
    out += segs[k];
  }
  return out;
}

long findClose(std::string_view text, std::string_view delimiter) {
  LineIndex idx(text);
  size_t f = idx.emphasis.close(0, text.size(), delimiter);
  return f == npos ? -1 : static_cast<long>(f);
}

ParsedLink parseLink(std::string_view text) {
  LineIndex idx(text);
  return parseLinkAt(idx, 0, text.size());
}

}  // namespace quirelle
