// setforge: adds vsets to an NQX file.
//
//   setforge file vgname               adds an empty vgroup
//   setforge file vsname format        adds a vdata whose records come from stdin
//   setforge file -l vgref v1 .. vn    links vgroups and vdatas into a vgroup
//
// Values are read from standard input exactly as scanf reads them with "%c ",
// "%d ", "%f " and "%lf " (each one skipping the white space after the value),
// but through a buffered scanner of our own: one read system call per 64 KiB
// of text, not one stdio call per value, and the common shapes of numbers
// parsed in place with from_chars.
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nqx.h"

namespace {

// ---- Limits -------------------------------------------------------------
constexpr int kMaxFields = 32;
constexpr int kNameSlotSize = 100;                       // name and terminator
constexpr int kMaxNameLength = kNameSlotSize - 1;
constexpr int kMaxFmtLength = 19;
constexpr int kWorkTextSize = 300;                       // format, ',' and terminator
constexpr int kMaxFormatLength = kWorkTextSize - 2;
constexpr int kFieldListSize = 100;                      // names, commas, terminator
constexpr int kMaxFieldListLength = kFieldListSize - 2;
constexpr int kRecordBufferSize = 40000;
// Above this the batch capacity kRecordBufferSize / R - 1 is 0.
constexpr int kMaxRecordSize = kRecordBufferSize / 2;
constexpr int kMaxMembers = 52;
// The text of one floating-point value kept as it is; a longer one is
// converted from a compact form of it (see NumberDigits).
constexpr int kMaxNumberText = 4096;
// Significant digits kept of a longer value: more than the 767 that can
// decide how a double rounds, so the digits dropped only count as "nonzero".
constexpr int kKeptDigits = 1000;
// Exponents are clamped here: far beyond every overflow and underflow.
constexpr int64_t kExponentClamp = 1000000000;
constexpr size_t kInputChunk = 1 << 16;

constexpr int kExitFailure = -1;

// ---- Field table ----------------------------------------------------------
struct FieldEntry {
    char name[kNameSlotSize];
    char type;
    int32_t order;
};

FieldEntry field_table[kMaxFields];
int field_count = 0;
unsigned char record_buffer[kRecordBufferSize];

struct TypeInfo {
    char letter;
    int32_t number_type;
    int size;
};

// D is a 64-bit float read like "%lf "; it is not in the usage text.
constexpr TypeInfo kTypes[] = {
    {'c', NQX_NT_CHAR8, 1}, {'b', NQX_NT_INT8, 1},    {'s', NQX_NT_INT16, 2},
    {'l', NQX_NT_INT32, 4}, {'f', NQX_NT_FLOAT32, 4}, {'D', NQX_NT_FLOAT64, 8},
};

const TypeInfo *type_info(char letter) {
    for (const TypeInfo &t : kTypes)
        if (t.letter == letter && letter != '\0') return &t;
    return nullptr;
}

// ---- Usage ----------------------------------------------------------------
void print_types() {
    fputs("\tvalid fmt types: \n", stderr);
    fputs("\t  c - char    (char in NQX file)    \n", stderr);
    fputs("\t  b - byte    (int8 in NQX file)    \n", stderr);
    fputs("\t  s - short   (int16 in NQX file)   \n", stderr);
    fputs("\t  l - long    (int32 in NQX file)   \n", stderr);
    fputs("\t  f - float   (float32 in NQX file) \n", stderr);
}

void print_usage() {
    fputs("\nsetforge: creates vsets.\n", stdout);
    fputs("\nUSAGE:\n", stdout);
    fputs(" (1) setforge file vgname             (adds a new vgroup)\n", stdout);
    fputs(" (2) setforge file vsname format      (adds a new vdata)\n", stdout);
    fputs(" (3) setforge file -l vgref v1 .. vn  (links v1 v2 .. vn into vgref)\n", stdout);
    fputs("\nwhere\n", stdout);
    fputs("  vgref is the ref of a vgroup\n", stdout);
    fputs("  v1,..,vn are refs of vgroups and vdatas\n", stdout);
    fputs("  format is <field=fmt,field=fmt,..>\n", stdout);
    fputs("    field is any text string\n", stdout);
    fputs("    fmt is one of the following optionally preceded by a decimal.\n", stdout);
    fflush(stdout);
    print_types();
    fputs("\nTo create a vdata, setforge reads ascii data from stdin\n", stdout);
    fputs("EXAMPLES:\n", stdout);
    fputs("\t cat dat.txt | setforge hh.nqx \"triangles\" \"PLIST3=3l\"\n", stdout);
    fputs("\t setforge abc.nqx \"xyvals\" \"X=d,Y=f\" < abc.dat\n", stdout);
    fputs("\n", stdout);
}

// ---- Format ---------------------------------------------------------------
// Fills the field table from the format argument; the field count, or -1
// (message printed) when the format is beyond one of the fixed limits.
int parsefmt(const char *format) {
    char work[kWorkTextSize];
    size_t n = 0;
    for (const char *p = format; *p != '\0'; p++) {
        if (*p == ' ') continue;
        if (n == static_cast<size_t>(kMaxFormatLength)) {
            fprintf(stderr, "setforge: the format is longer than %d characters without its blanks\n",
                    kMaxFormatLength);
            return -1;
        }
        work[n++] = *p;
    }
    work[n++] = ',';
    work[n] = '\0';

    field_count = 0;
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        char ch = work[i];
        if (ch != '=' && ch != ',') continue;
        if (field_count == kMaxFields) {
            fprintf(stderr, "setforge: the format has more than %d fields\n", kMaxFields);
            return -1;
        }
        FieldEntry &f = field_table[field_count];
        size_t len = i - start;
        if (ch == '=') {
            if (len > static_cast<size_t>(kMaxNameLength)) {
                fprintf(stderr, "setforge: field %d: a field name is longer than %d characters\n",
                        field_count + 1, kMaxNameLength);
                return -1;
            }
            std::memcpy(f.name, work + start, len);
            f.name[len] = '\0';
        } else {
            if (len > static_cast<size_t>(kMaxFmtLength)) {
                fprintf(stderr, "setforge: field %d: the fmt is longer than %d characters\n",
                        field_count + 1, kMaxFmtLength);
                return -1;
            }
            const char *fmt = work + start;
            size_t d = 0;
            int64_t order = 0;
            while (d < len && fmt[d] >= '0' && fmt[d] <= '9') {
                // At most 19 digits: saturate rather than overflow.
                order = order > INT32_MAX ? order : order * 10 + (fmt[d] - '0');
                d++;
            }
            if (order > INT32_MAX) {
                fprintf(stderr, "setforge: field %d: the order is above %d, the record size overflows\n",
                        field_count + 1, INT32_MAX);
                return -1;
            }
            f.order = d == 0 ? 1 : static_cast<int32_t>(order);
            f.type = d < len ? fmt[d] : '\0';
            field_count++;
        }
        start = i + 1;
    }

    size_t list_length = 0;
    for (int i = 0; i < field_count; i++) list_length += std::strlen(field_table[i].name) + 1;
    if (list_length - 1 > static_cast<size_t>(kMaxFieldListLength)) {
        fprintf(stderr, "setforge: the field list is longer than %d characters\n", kMaxFieldListLength);
        return -1;
    }
    return field_count;
}

// The record size; every type letter is known.
int64_t record_size() {
    int64_t size = 0;
    for (int i = 0; i < field_count; i++) size += int64_t{field_table[i].order} * type_info(field_table[i].type)->size;
    return size;
}

// ---- Input ------------------------------------------------------------------
// Standard input in large reads, with the one character of push-back that
// scanf has.
class Input {
public:
    int get() {
        if (pos_ == len_ && !refill()) return EOF;
        return buf_[pos_++];
    }
    // Only right after a get() that returned a character.
    void unget(int c) {
        if (c != EOF) pos_--;
    }
    void skip_space() {
        for (;;) {
            // A local position: the buffer's bytes could alias the member.
            size_t p = pos_;
            const size_t n = len_;
            while (is_space(buf_[p])) p++;  // the sentinel ends the block
            pos_ = p;
            if (p < n || !refill()) return;
        }
    }
    // ' ', and '\t' '\n' '\v' '\f' '\r', which lie together.
    static bool is_space(int c) { return c == ' ' || static_cast<unsigned>(c - '\t') <= '\r' - '\t'; }
    // The errno of a failed read, 0 while reading has not failed.
    int error() const { return error_; }

    // The unread rest of the present block, for parsing a token in place.
    const unsigned char *cursor() const { return buf_ + pos_; }
    const unsigned char *block_end() const { return buf_ + len_; }
    // Takes everything before p, a place in the present block.
    void consume_to(const unsigned char *p) { pos_ = static_cast<size_t>(p - buf_); }

private:
    bool refill() {
        if (eof_) return false;
        for (;;) {
            ssize_t n = ::read(0, buf_, kInputChunk);
            if (n > 0) {
                pos_ = 0;
                len_ = static_cast<size_t>(n);
                buf_[len_] = kSentinel;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;  // not the end of the input: reported by vsadd
            eof_ = true;
            return false;
        }
    }

    // A block ends in a byte that is neither white space nor part of a
    // number, so that scans over it stop at its end without a bound check.
    static constexpr unsigned char kSentinel = '\0';
    // Reads of whole words run up to 24 bytes past the sentinel.
    unsigned char buf_[kInputChunk + 32] = {kSentinel};
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

Input input;

// Results of the fmt routines, as scanf gives them.
constexpr int kScanEnd = -1;       // end of input before the value
constexpr int kScanMismatch = 0;   // the text is not a value of the type
constexpr int kScanValue = 1;

int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_xdigit(int c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// ---- Fast paths -------------------------------------------------------------
// The common shapes of a token are parsed in place in the input block: no
// copy, no allocation.  A fast path takes a token only when it lies whole in
// the block and is followed there by white space (so that scanf would end the
// token at the same place: "0x", "1e", "inf" and their kin never reach
// from_chars), and gives a value only when it is certainly the one scanf
// gives; everything else is left untouched for the exact reader below.

// Longest token the fast paths take; from_chars rounds correctly at any
// length, this only bounds the work of one scan over the block.
constexpr std::ptrdiff_t kMaxFastToken = 64;
// Digits of an integer that always fit in 64 bits.
constexpr std::ptrdiff_t kMaxFastIntDigits = 18;

constexpr uint64_t kPowersOfTen[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of the decimal digits at the start of the 8 bytes at p, and their
// count in *n (0 to 8).  Bytes after the first non-digit do not matter.
uint64_t leading_digits(const unsigned char *p, int *n) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t x = w - 0x3030303030303030u;  // a borrow only follows a non-digit
    // Per byte, the top bit is set for a non-digit: x >= 0x80, or x >= 10.
    const uint64_t non_digit = (x | (x + 0x7676767676767676u)) & 0x8080808080808080u;
    *n = non_digit == 0 ? 8 : __builtin_ctzll(non_digit) / 8;
    if (*n == 0) return 0;
    // The n digits to the top bytes, the first digit lowest: then pairs,
    // quads and the whole word are combined as numbers.
    uint64_t d = x << (8 * (8 - *n));
    d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFu;
    d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFu;
    d = (d * 10000 + (d >> 32)) & 0xFFFFFFFFu;
    return d;
}

// "%d ": [sign] 1 to 18 digits; the low 32 bits of the value, as strtol and
// the narrowing to int keep them.
bool fast_int(int32_t *out) {
    const unsigned char *p = input.cursor(), *end = input.block_end();
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';  // at the end: the sentinel
    const unsigned char *first = p;
    uint64_t v = 0;
    // Eight digits at a time; the sentinel stops a run at the block's end.
    for (int words = 0; words < 3; words++) {
        int n = 0;
        uint64_t digits = leading_digits(p, &n);
        v = v * kPowersOfTen[n] + digits;
        p += n;
        if (n < 8) break;
    }
    if (p == first || p - first > kMaxFastIntDigits || p == end || !Input::is_space(*p)) return false;
    if (negative) v = 0 - v;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    input.consume_to(p);
    return true;
}

// "%f " and "%lf ": a decimal number, [sign] digits [. digits] [e [sign]
// digits].  from_chars reads exactly that shape once the text begins with a
// digit or a '.' (never "inf", "nan" or hexadecimal without a prefix); where it
// stops short of white space ("1e", "1e+", "0x1") scanf would read on, so the
// exact reader takes the token.  An overflow or underflow (which from_chars
// does not round to infinity or zero as strtod does) goes there too.
template <typename T>
bool fast_real(T *out) {
    const unsigned char *start = input.cursor(), *end = input.block_end();
    // One sign at most: scanf stops at a second one ("+-1"), from_chars
    // would read on past the '+' this skips.
    const unsigned char *first = start < end && (*start == '+' || *start == '-') ? start + 1 : start;
    if (first == end || !((*first >= '0' && *first <= '9') || *first == '.')) return false;
    if (*start == '+') start++;  // from_chars takes '-' only
    T v;
    const char *text_end = reinterpret_cast<const char *>(end);
    auto [ptr, ec] = std::from_chars(reinterpret_cast<const char *>(start), text_end, v, std::chars_format::general);
    if (ec != std::errc{} || ptr == text_end || !Input::is_space(static_cast<unsigned char>(*ptr)) ||
        ptr - reinterpret_cast<const char *>(input.cursor()) > kMaxFastToken)
        return false;
    *out = v;
    input.consume_to(reinterpret_cast<const unsigned char *>(ptr));
    return true;
}

// ---- The exact readers -------------------------------------------------------
// "%d": a decimal integer converted as strtol converts it (saturating at the
// range of long), then narrowed to int, which keeps its low 32 bits.
int scan_int(int32_t *out) {
    input.skip_space();
    if (fast_int(out)) {
        input.skip_space();
        return kScanValue;
    }
    int c = input.get();
    if (c == EOF) return kScanEnd;
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = input.get();
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    bool any = false;
    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
    while (is_digit(c)) {
        any = true;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
        c = input.get();
    }
    input.unget(c);
    if (!any) return kScanMismatch;
    int64_t value;
    if (overflow) value = negative ? INT64_MIN : INT64_MAX;
    else value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    input.skip_space();
    return kScanValue;
}

// "%f" and "%lf": collects the longest text that can begin a floating-point
// number (sign, "nan", "inf"/"infinity", hexadecimal with a 'p' exponent,
// decimal with an 'e' exponent) the way scanf does, consuming it, then
// converts it with strtof/strtod.  As with scanf, the conversion succeeds
// when strtof takes any prefix of the text: "1e" is 1, its 'e' consumed.
//
// A text longer than kMaxNumberText is not kept; its value is kept instead as
// 0.DIGITS times base^scale times 2^exponent (hexadecimal) or 10^exponent,
// with at most kKeptDigits significant digits and a note whether any digit
// dropped after them was nonzero.  That rewrites to a short text that strtof
// rounds exactly as it rounds the long one, so memory stays bounded.
class NumberDigits {
public:
    void mantissa_digit(int ch, bool after_dot) {
        int d = is_digit(ch) ? ch - '0' : lower(ch) - 'a' + 10;
        if (kept_ == 0 && d == 0) {
            if (after_dot) scale_--;  // a leading zero of the fraction
            return;
        }
        if (!after_dot) scale_++;
        if (kept_ < kKeptDigits) digits_[kept_++] = static_cast<char>(ch);
        else if (d != 0) sticky_ = true;
    }
    void exponent_sign(int ch) { exponent_negative_ = ch == '-'; }
    void exponent_digit(int ch) {
        exponent_digits_ = true;
        exponent_ = std::min<int64_t>(exponent_ * 10 + (ch - '0'), kExponentClamp);
    }
    // The short text; `sign` is the sign character or 0.
    void rewrite(char *text, char sign, bool hex) const {
        int n = 0;
        if (sign != 0) text[n++] = sign;
        if (kept_ == 0) {  // all zeros
            text[n++] = '0';
            text[n] = '\0';
            return;
        }
        const char *head = hex ? "0x0." : "0.";
        for (const char *h = head; *h != '\0'; h++) text[n++] = *h;
        std::memcpy(text + n, digits_, static_cast<size_t>(kept_));
        n += kept_;
        if (sticky_) text[n++] = '1';
        int64_t e = exponent_digits_ ? (exponent_negative_ ? -exponent_ : exponent_) : 0;
        e += hex ? 4 * scale_ : scale_;
        e = std::clamp<int64_t>(e, -4 * kExponentClamp, 4 * kExponentClamp);
        std::snprintf(text + n, 32, "%c%lld", hex ? 'p' : 'e', static_cast<long long>(e));
    }

private:
    char digits_[kKeptDigits];
    int kept_ = 0;
    bool sticky_ = false;
    int64_t scale_ = 0;  // clamped by the input's length only; fits easily
    bool exponent_negative_ = false;
    bool exponent_digits_ = false;
    int64_t exponent_ = 0;
};

int scan_number_text(char *text) {
    input.skip_space();
    int c = input.get();
    if (c == EOF) return kScanEnd;
    int n = 0;
    bool too_long = false;
    auto add = [&](int ch) {
        if (n == kMaxNumberText) too_long = true;
        else text[n++] = static_cast<char>(ch);
    };
    NumberDigits digits;
    // Consumes the letters of `word` (lower case), all or fail.
    auto word = [&](const char *w) {
        for (; *w != '\0'; w++) {
            c = input.get();
            if (c == EOF || lower(c) != *w) return false;
            add(c);
        }
        return true;
    };
    int sign = 0;
    const char sign_char = c == '+' || c == '-' ? static_cast<char>(c) : 0;
    if (c == '+' || c == '-') {
        add(c);
        sign = 1;
        c = input.get();
        if (c == EOF) return kScanMismatch;
    }
    if (lower(c) == 'n') {
        add(c);
        if (!word("an")) return kScanMismatch;
    } else if (lower(c) == 'i') {
        add(c);
        if (!word("nf")) return kScanMismatch;
        c = input.get();
        if (lower(c) == 'i') {
            add(c);
            if (!word("nity")) return kScanMismatch;
        } else {
            input.unget(c);
        }
    } else {
        bool hex = false, got_digit = false, got_dot = false, got_e = false;
        int exp_char = 'e';
        if (c == '0') {
            add(c);
            c = input.get();
            if (lower(c) == 'x') {
                add(c);
                hex = true;
                exp_char = 'p';
                c = input.get();
            } else {
                got_digit = true;
            }
        }
        int last = 0;  // the last character taken, for the sign of an exponent
        for (;;) {
            if (is_digit(c) || (!got_e && hex && is_xdigit(c))) {
                add(c);
                if (got_e) digits.exponent_digit(c);
                else digits.mantissa_digit(c, got_dot);
                got_digit = true;
            } else if (got_e && lower(last) == exp_char && (c == '-' || c == '+')) {
                add(c);
                digits.exponent_sign(c);
            } else if (got_digit && !got_e && lower(c) == exp_char) {
                add(c);
                got_e = got_dot = true;
            } else if (!got_dot && c == '.') {
                add(c);
                got_dot = true;
            } else {
                input.unget(c);
                break;
            }
            last = c;
            c = input.get();
        }
        if (n == sign + (hex ? 2 : 0)) return kScanMismatch;
        if (too_long) {
            digits.rewrite(text, sign_char, hex);
            return kScanValue;
        }
    }
    text[n] = '\0';
    return kScanValue;
}

// "%f " and "%lf ": the number's text, converted as the C library converts it.
// The exact reader, out of line: its text buffer stays off the fast path.
template <typename T>
[[gnu::noinline]] int scan_real_exact(T *out, T (*convert)(const char *, char **)) {
    char text[kMaxNumberText + 1];
    int r = scan_number_text(text);
    if (r != kScanValue) return r;
    char *end = nullptr;
    T v = convert(text, &end);
    if (end == text) return kScanMismatch;
    *out = v;
    input.skip_space();
    return kScanValue;
}

template <typename T>
inline int scan_real(T *out, T (*convert)(const char *, char **)) {
    input.skip_space();
    if (fast_real(out)) {
        input.skip_space();
        return kScanValue;
    }
    return scan_real_exact(out, convert);
}

int scan_float(float *out) { return scan_real<float>(out, std::strtof); }
int scan_double(double *out) { return scan_real<double>(out, std::strtod); }

// "%c ": the very next character, then the white space after it.
int scan_char(char *out) {
    int c = input.get();
    if (c == EOF) return kScanEnd;
    *out = static_cast<char>(c);
    input.skip_space();
    return kScanValue;
}

// Stores one value of type V at p, in the machine's order.
template <typename V>
unsigned char *put(unsigned char *p, V v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// Reads the `order` values of one field into the record buffer from *at,
// advancing it; kScanValue, or the result of the value that stopped reading.
int read_field(char type, int32_t order, unsigned char **at) {
    unsigned char *p = *at;
    int r = kScanValue;
    int32_t i = 0;
    float f = 0;
    double d = 0;
    char ch = 0;
    int32_t k = 0;
    switch (type) {
        case 'c':
            for (; k < order && (r = scan_char(&ch)) == kScanValue; k++) p = put(p, ch);
            break;
        case 'b':
            for (; k < order && (r = scan_int(&i)) == kScanValue; k++)
                p = put(p, static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(i))));
            break;
        case 's':
            for (; k < order && (r = scan_int(&i)) == kScanValue; k++)
                p = put(p, static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(i))));
            break;
        case 'l':
            for (; k < order && (r = scan_int(&i)) == kScanValue; k++) p = put(p, i);
            break;
        case 'f':
            for (; k < order && (r = scan_float(&f)) == kScanValue; k++) p = put(p, f);
            break;
        case 'D':
            for (; k < order && (r = scan_double(&d)) == kScanValue; k++) p = put(p, d);
            break;
        default:
            return kScanMismatch;  // never reached: vsadd refuses other letters
    }
    *at = p;
    return r;
}

int32_t records_read = 0;      // complete records over all batches
bool value_mismatch = false;   // reading stopped at a value of the wrong type

// Reads the next batch into the record buffer; the number of complete records
// in it, 0 once the input is exhausted (or reading stopped at a bad value).
int inpdata(unsigned char *buffer) {
    if (value_mismatch || input.error() != 0) return 0;
    const int capacity = kRecordBufferSize / static_cast<int>(record_size()) - 1;
    unsigned char *p = buffer;
    for (int rec = 0; rec < capacity; rec++) {
        for (int i = 0; i < field_count; i++) {
            int got = read_field(field_table[i].type, field_table[i].order, &p);
            if (got == kScanEnd) return rec;
            if (got == kScanMismatch) {
                value_mismatch = true;
                return rec;
            }
        }
        records_read++;
    }
    return capacity;
}

// ---- Library calls --------------------------------------------------------
// A library call whose failure ends the run: the call's name, then the
// library's own account of it.
void report_failed(const char *call) {
    fflush(stdout);
    fprintf(stderr, "setforge: %s failed\n", call);
    HEprint(stderr, 0);
}

// Ends the vset interface and the file; false (each failure reported) when
// either fails, for then what the run wrote may not be on disk.
bool finish_file(int32_t file_id) {
    bool ok = true;
    if (Vfinish(file_id) == -1) {
        report_failed("Vfinish");
        ok = false;
    }
    if (Hclose(file_id) == -1) {
        report_failed("Hclose");
        ok = false;
    }
    return ok;
}

// The end of a run cut short by a failed call: everything is still ended in
// order, but the run has failed whatever those ends give.
int abandon(int32_t file_id, int32_t vset_id, int32_t (*detach)(int32_t)) {
    if (vset_id != -1) detach(vset_id);
    Vfinish(file_id);
    Hclose(file_id);
    return kExitFailure;
}

// ---- Form 2 ---------------------------------------------------------------
// Every fault of the format is found here, before the file is opened, so that
// a refused run neither creates the file nor leaves an empty vdata in it.
bool check_format(const char *vsname, const char *format) {
    if (parsefmt(format) < 0) return false;
    if (std::strlen(vsname) > NQX_VS_NAME_MAX) {
        fprintf(stderr, "setforge: the vdata name is longer than %d characters\n", NQX_VS_NAME_MAX);
        return false;
    }
    for (int i = 0; i < field_count; i++) {
        if (type_info(field_table[i].type) == nullptr) {
            fprintf(stderr, "bad type [%c]\n", field_table[i].type);
            print_types();
            return false;
        }
    }
    int64_t rsize = record_size();
    if (rsize == 0) {
        fprintf(stderr, "setforge: the record size is 0 (every field has order 0)\n");
        return false;
    }
    if (rsize > kMaxRecordSize) {
        fprintf(stderr, "setforge: the record size %lld is above the limit of %d bytes\n",
                static_cast<long long>(rsize), kMaxRecordSize);
        return false;
    }
    return true;
}

int vsadd(const char *filename, const char *vsname, const char *format) {
    if (!check_format(vsname, format)) return kExitFailure;

    int32_t file_id = Hopen(filename, NQX_ACC_ALL, 0);
    if (file_id == -1) {
        fprintf(stderr, "cannot open %s.  \n", filename);
        return kExitFailure;
    }
    if (Vinitialize(file_id) == -1) {
        report_failed("Vinitialize");
        return abandon(file_id, -1, VSdetach);
    }
    int32_t vs = VSattach(file_id, -1, "w");
    if (vs == -1) {
        report_failed("VSattach");
        return abandon(file_id, -1, VSdetach);
    }
    int32_t ref = VSQueryref(vs);
    if (ref == -1) {
        report_failed("VSQueryref");
        return abandon(file_id, vs, VSdetach);
    }
    printf("vsadd: ref is %d\n", ref);

    char fields[kFieldListSize];
    size_t list_length = 0;
    for (int i = 0; i < field_count; i++) {
        const TypeInfo *t = type_info(field_table[i].type);  // known: check_format
        if (VSfdefine(vs, field_table[i].name, t->number_type, field_table[i].order) == -1) {
            report_failed("VSfdefine");
            return abandon(file_id, vs, VSdetach);
        }
        size_t len = std::strlen(field_table[i].name);  // the whole list fits: parsefmt checked
        std::memcpy(fields + list_length, field_table[i].name, len);
        list_length += len;
        fields[list_length++] = ',';
    }
    fields[list_length - 1] = '\0';
    if (VSsetname(vs, vsname) == -1) {
        report_failed("VSsetname");
        return abandon(file_id, vs, VSdetach);
    }
    if (VSsetfields(vs, fields) == -1) {
        report_failed("VSsetfields");
        return abandon(file_id, vs, VSdetach);
    }

    int32_t total = 0;
    bool failed = false;
    for (int n = inpdata(record_buffer); n > 0; n = inpdata(record_buffer)) {
        int32_t stat = VSwrite(vs, record_buffer, n, NQX_FULL_INTERLACE);
        printf("+%d  \n", stat);
        if (stat < n) {
            fflush(stdout);
            fprintf(stderr, "Vswrite stat=%d\n", stat);
            failed = true;
        }
        if (stat > 0) total += stat;
    }
    if (value_mismatch) {
        fflush(stdout);
        fprintf(stderr, "setforge: record %d: a value does not match its field's type; reading stopped\n",
                records_read + 1);
        failed = true;
    }
    if (input.error() != 0) {
        fflush(stdout);
        fprintf(stderr, "setforge: record %d: cannot read standard input: %s\n", records_read + 1,
                std::strerror(input.error()));
        failed = true;
    }
    if (VSdetach(vs) == -1) {
        report_failed("VSdetach");
        abandon(file_id, -1, VSdetach);
        return kExitFailure;
    }
    if (!finish_file(file_id)) return kExitFailure;
    fflush(stdout);
    fprintf(stderr, "%d, %d\n", ref, total);
    return failed ? kExitFailure : 0;
}

// ---- Forms 1 and 3 ------------------------------------------------------------
int vgadd(const char *filename, const char *vgname) {
    if (std::strlen(vgname) > NQX_VG_NAME_MAX) {
        fprintf(stderr, "setforge: the vgroup name is longer than %d characters\n", NQX_VG_NAME_MAX);
        return kExitFailure;
    }
    int32_t file_id = Hopen(filename, NQX_ACC_ALL, 0);
    if (file_id == -1) {
        fprintf(stderr, "cannot open %s. \n", filename);
        return kExitFailure;
    }
    if (Vinitialize(file_id) == -1) {
        report_failed("Vinitialize");
        return abandon(file_id, -1, Vdetach);
    }
    int32_t vg = Vattach(file_id, -1, "w");
    if (vg == -1) {
        fprintf(stderr, "cannot attach vg\n");
        return abandon(file_id, -1, Vdetach);
    }
    int32_t ref = VQueryref(vg);
    if (ref == -1) {
        report_failed("VQueryref");
        return abandon(file_id, vg, Vdetach);
    }
    if (Vsetname(vg, vgname) == -1) {
        report_failed("Vsetname");
        return abandon(file_id, vg, Vdetach);
    }
    if (Vdetach(vg) == -1) {
        report_failed("Vdetach");
        return abandon(file_id, -1, Vdetach);
    }
    if (!finish_file(file_id)) return kExitFailure;
    fprintf(stderr, "%d\n", ref);  // only now is the vgroup on disk
    return 0;
}

// A whole argument that is a decimal number within the range of int32, read as
// sscanf "%d" reads it (leading white space, an optional sign, digits), with
// nothing after it.
bool parse_ref(const char *text, int32_t *out) {
    const char *p = text;
    while (Input::is_space(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!is_digit(*p)) return false;
    int64_t v = 0;
    for (; is_digit(*p); p++) {
        v = v * 10 + (*p - '0');
        if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (*p != '\0') return false;
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// One member of vglink: inserted into the target, or false (message printed)
// when it cannot be attached, inserted or detached.
bool link_member(int32_t file_id, int32_t vg, int32_t m) {
    // Looked up by the low 16 bits, attached by the full value.
    uint16_t low = static_cast<uint16_t>(static_cast<uint32_t>(m));
    const bool is_vgroup = vexistvg(file_id, low) != -1;
    if (!is_vgroup && vexistvs(file_id, low) == -1) {
        fprintf(stderr, "no such vgroup or vdata [%d]\n", m);
        return false;
    }
    const char *kind = is_vgroup ? "vgroup" : "vdata";
    int32_t id = is_vgroup ? Vattach(file_id, m, "r") : VSattach(file_id, m, "r");
    if (id == -1) {
        fprintf(stderr, "setforge: %s [%d] exists but cannot be attached\n", kind, m);
        return false;
    }
    bool ok = true;
    if (Vinsert(vg, id) == -1) {
        fprintf(stderr, is_vgroup ? "insert a vg (%d)fails!!\n" : "insert a vs (%d)fails!!\n", m);
        ok = false;
    }
    if ((is_vgroup ? Vdetach(id) : VSdetach(id)) == -1) {
        fprintf(stderr, "setforge: %s [%d] cannot be detached\n", kind, m);
        ok = false;
    }
    return ok;
}

int vglink(const char *filename, const char *target_text, char **member_text, int nmembers) {
    int32_t members[kMaxMembers];
    int32_t target = 0;
    if (nmembers > kMaxMembers) {
        fprintf(stderr, "setforge: more than %d member refs (%d given)\n", kMaxMembers, nmembers);
        return kExitFailure;
    }
    if (!parse_ref(target_text, &target)) {
        fprintf(stderr, "setforge: vgref [%s] is not a number\n", target_text);
        return kExitFailure;
    }
    if (target < 0) {
        fprintf(stderr, "setforge: vgref [%s] is negative; it must be the ref of a vgroup\n", target_text);
        return kExitFailure;
    }
    for (int i = 0; i < nmembers; i++) {
        if (!parse_ref(member_text[i], &members[i])) {
            fprintf(stderr, "setforge: member ref [%s] is not a number\n", member_text[i]);
            return kExitFailure;
        }
        if (members[i] < 0) {
            fprintf(stderr, "setforge: member ref [%s] is negative; it must be the ref of a vgroup or a vdata\n",
                    member_text[i]);
            return kExitFailure;
        }
    }

    int32_t file_id = Hopen(filename, NQX_ACC_ALL, 0);
    if (file_id == -1) {
        fprintf(stderr, "cannot open %s.  \n", filename);
        return kExitFailure;
    }
    if (Vinitialize(file_id) == -1) {
        report_failed("Vinitialize");
        return abandon(file_id, -1, Vdetach);
    }
    int32_t vg = Vattach(file_id, target, "w");
    if (vg == -1) {
        fprintf(stderr, "0\n");
        return abandon(file_id, -1, Vdetach);
    }
    bool failed = false;
    for (int i = 0; i < nmembers; i++)
        if (!link_member(file_id, vg, members[i])) failed = true;
    // The links reach the file only with the target's detach and the close.
    if (Vdetach(vg) == -1) {
        report_failed("Vdetach");
        return abandon(file_id, -1, Vdetach);
    }
    if (!finish_file(file_id)) return kExitFailure;
    if (failed) return kExitFailure;
    fprintf(stderr, "1\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int nargs = argc - 1;
    if (nargs <= 1) {
        print_usage();
        return 0;
    }
    bool link = std::strcmp(argv[2], "-l") == 0;
    if (nargs == 2) {
        if (link) {
            print_usage();
            return 0;
        }
        return vgadd(argv[1], argv[2]);
    }
    if (nargs == 3) {
        if (link) {
            print_usage();
            return 0;
        }
        return vsadd(argv[1], argv[2], argv[3]);
    }
    if (!link) {
        print_usage();
        return 0;
    }
    return vglink(argv[1], argv[3], argv + 4, nargs - 3);
}
