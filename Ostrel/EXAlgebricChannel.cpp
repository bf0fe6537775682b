/*
 * Turns typed formula text into an expression tree, evaluates it and writes it back as canonical
 * text, then wraps this in an archivable interpreter and a channel. Text is cleaned first, with
 * spaces dropped, t read as x in mode 1 and pi folded to one byte, and is then split recursively
 * at its loosest operator. Printing must mirror the parser, because archives normally hold the
 * printed text and decoding parses it again. A finished tree and its text are shared between
 * copies, so a new formula replaces both pointers instead of editing them. A failed parse records
 * its error and keeps the old formula.
 */
#include "Ostrel/EXAlgebricChannel.h"

#include "platform/Log.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each string equals its class's archiveClassName(), so the two must change together.
TARVIX_REGISTER_CODABLE(EXAlgebricInterpreter, "EXAlgebricInterpreter");
TARVIX_REGISTER_CODABLE(EXAlgebricChannel, "EXAlgebricChannel");

namespace {

constexpr unsigned char kPiByte = 0xB8;  // the one-byte pi of typed formulas
constexpr int kMaxLength = 32767;         // positions are 16-bit

// The order matters: isArithmetic() tests the range kAdd to kDiv, and print() indexes its name
// table by code - kExp.
enum Code : int16_t {
    kY = -2, kX = -1, kConst = 0, kAdd, kSub, kMul, kDiv, kPow, kExp, kLn, kLog, kSqrt, kAbs,
    kSin, kCos, kTan, kAsin, kAcos, kAtan, kSinh, kCosh, kTanh,
};

// Stops at the end of the range being parsed, not of the string, so a word cut off by the range
// does not match.
bool at(const std::string& s, int i, int end, const char* word) {
    for (int k = 0; word[k]; ++k)
        if (i + k >= end || s[size_t(i + k)] != word[k])
            return false;
    return true;
}

// The function whose name begins at i: its code and how many characters its name takes.
bool matchFunction(const std::string& s, int i, int end, int16_t* code, int* length) {
    struct Name {
        const char* prefix;
        int16_t code;
        int length;
    };
    // Checked in order: longer prefixes of one letter before shorter ones.
    static const Name names[] = {
        {"ab", kAbs, 3},   {"ac", kAcos, 4}, {"as", kAsin, 4},  {"at", kAtan, 4},
        {"ch", kCosh, 2},  {"cosh", kCosh, 4}, {"cos", kCos, 3}, {"exp", kExp, 3},
        {"ln", kLn, 2},    {"log", kLog, 3}, {"sq", kSqrt, 4},  {"sh", kSinh, 2},
        {"tanh", kTanh, 4}, {"tan", kTan, 3}, {"th", kTanh, 2},
    };
    // The length taken may exceed the prefix compared. "sq" claims four characters, so a square
    // root survives the loss of its t in mode 1, where "sqrtt" becomes "sqrxx".
    for (const Name& n : names)
        if (at(s, i, end, n.prefix)) {
            *code = n.code;
            *length = n.length;
            return true;
        }
    if (s[size_t(i)] == 's') {  // "sinh" (any s whose fourth character is h), else "sin"
        const bool hyperbolic = i + 3 < end && s[size_t(i + 3)] == 'h';
        *code = hyperbolic ? kSinh : kSin;
        *length = hyperbolic ? 4 : 3;
        return true;
    }
    return false;
}

std::unique_ptr<ex_expr_node> leaf(int16_t code, float value = 0.0f) {
    auto n = std::make_unique<ex_expr_node>();
    n->code = code;
    n->value = value;
    return n;
}

// Keeps the first error recorded and returns null, so callers can pass a failure up without
// replacing its position.
std::unique_ptr<ex_expr_node> fail(ex_expr_error* error, int code, int position) {
    if (error && error->code == 0)
        *error = {code, position};
    return nullptr;
}

// Parses s[b, e).  The shallowest operator splits, then the lowest class (additive 1,
// multiplicative 2, power 3, function 4), then the rightmost, which makes every binary operator
// left-associative.  A split at depth D drops the D parentheses that enclose it.
std::unique_ptr<ex_expr_node> parseRange(const std::string& s, int b, int e, ex_expr_error* error) {
    // d is the current depth and D the depth of the chosen split. c is the class of the best find
    // so far: 6 means neither number nor operator yet, 5 a number, and 1 to 4 an operator class. A
    // lower class replaces a higher one, so a number gives way to any operator.
    int d = 0, D = 128, c = 6, split = -1, nameLength = 0, numStart = -1;
    int16_t code = 0, variable = kConst;
    bool leadingMinus = false, hasVariable = false;
    auto take = [&](int k, int16_t op, int i, bool leading, int length = 1) {
        // In "1-2*3-4" the first minus wins with class 1, the "*" loses with class 2, and the last
        // minus wins the tie, which gives (1-2*3)-4.
        if (d < D || (d == D && c >= k)) {
            D = d;
            c = k;
            split = i;
            code = op;
            leadingMinus = leading;
            nameLength = length;
        }
    };
    for (int i = b; i < e; ++i) {
        const unsigned char ch = static_cast<unsigned char>(s[size_t(i)]);
        if (ch == '(') {
            ++d;
        } else if (ch == ')') {
            if (--d < 0)
                return fail(error, 1, i);
        } else if (std::isdigit(ch) || ch == kPiByte) {
            // Only the first digit is noted; in "12" the 2 finds c already at 5 and leaves
            // numStart on the 1.
            if (c == 6) {
                c = 5;
                numStart = i;
            }
        } else if (ch == '.') {
        } else if (ch == '+') {
            take(1, kAdd, i, false);
        } else if (ch == '-') {
            if (i == b) {
                if (c == 6)
                    take(1, kSub, i, true);
            } else if (s[size_t(i - 1)] == '(') {
                if (c > 1)
                    take(1, kSub, i, true);
            } else {
                // A minus straight after another operator also lands here. "2*-3" therefore splits
                // at the minus, leaves "2*" as the left operand and fails with error 3.
                take(1, kSub, i, false);
            }
        } else if (ch == '*' || ch == '/') {
            take(2, ch == '*' ? kMul : kDiv, i, false);
        } else if (ch == '^') {
            take(3, kPow, i, false);
        } else if (ch == 'x' || ch == 'y') {
            if (c == 6) {
                hasVariable = true;
                variable = ch == 'x' ? kX : kY;
            }
        } else if (ch >= 'a' && ch <= 't') {
            int16_t fn = 0;
            int length = 0;
            if (matchFunction(s, i, e, &fn, &length)) {
                take(4, fn, i, false, length);
                // Steps over the rest of the name, so that the n of "sin" or the p of "exp" is not
                // read as a variable.
                i += length - 1;
            } else if (ch == 'n' || ch == 't' || ch == 'p' || ch == 'r') {
                if (c == 6) {
                    hasVariable = true;
                    variable = (ch == 'n' || ch == 't') ? kX : kY;
                }
            } else {
                return fail(error, 2, i);
            }
        } else {
            return fail(error, 2, i);
        }
    }
    if (d != 0)
        return fail(error, 1, e);
    // An empty text has no variable either and parses successfully as the constant 0.
    if (c == 6)
        return leaf(hasVariable ? variable : int16_t(kConst));
    if (c == 5 && !leadingMinus) {
        float v = 0.0f;
        int i = numStart;
        if (static_cast<unsigned char>(s[size_t(i)]) == kPiByte) {
            v = 3.1415927f;
        } else {
            // Digits, then "." and digits, read with correct rounding so that a constant's
            // printed text reads back to the same float.
            int last = i;
            bool wholeIsZero = true;
            for (; last < e && std::isdigit(static_cast<unsigned char>(s[size_t(last)])); ++last)
                if (s[size_t(last)] != '0')
                    wholeIsZero = false;
            if (last < e && s[size_t(last)] == '.')
                for (++last; last < e && std::isdigit(static_cast<unsigned char>(s[size_t(last)]));)
                    ++last;
            const char* first = s.data() + i;
            auto r = std::from_chars(first, s.data() + last, v, std::chars_format::fixed);
            // from_chars reports overflow and underflow alike, so the whole part tells them apart:
            // a 1 followed by 39 zeros is an error, while a zero whole part means the value was
            // too small and becomes 0.
            if (r.ec == std::errc::result_out_of_range) {
                if (!wholeIsZero)
                    return fail(error, 2, numStart);  // a number beyond the float range
                v = 0.0f;                             // below the smallest float
            }
        }
        if (!std::isfinite(v))
            return fail(error, 2, numStart);
        return leaf(kConst, float(v));
    }
    auto node = std::make_unique<ex_expr_node>();
    node->code = code;
    // In "((1+2)*3)" the "*" sits at depth 1, so one character goes from each end and the operands
    // are "(1+2)" and "3".
    const int end = e - D;
    if (leadingMinus) {
        if (split + 1 >= end)
            return fail(error, 3, split + 1);
        // A leading minus becomes a subtraction from zero. Since it has the lowest class, "-x^2"
        // is 0-(x^2), and print() recognises the zero and leaves it out again.
        node->left = leaf(kConst);
        node->right = parseRange(s, split + 1, end, error);
    } else if (c == 4) {
        // A function binds tighter than a power: "sin(x)^2" splits at "^" first, and the call is
        // met when the left operand is parsed.
        if (split + nameLength >= end)
            return fail(error, 3, split + nameLength);
        node->left = parseRange(s, split + nameLength, end, error);
        return node->left ? std::move(node) : nullptr;
    } else {
        if (b + D >= split)
            return fail(error, 3, split);
        if (split + 1 >= end)
            return fail(error, 3, split + 1);
        node->left = parseRange(s, b + D, split, error);
        if (!node->left)
            return nullptr;
        node->right = parseRange(s, split + 1, end, error);
    }
    return node->right ? std::move(node) : nullptr;
}

// Evaluates the left child, then the right, and stops at the first error, so err must be 0 on
// entry and keeps the code of the earliest failure. Functions have no right child and ignore b.
float evalNode(const ex_expr_node& n, float x, float y, int& err) {
    switch (n.code) {
    case kY: return y;
    case kX: return x;
    case kConst: return n.value;
    default: break;
    }
    const float a = n.left ? evalNode(*n.left, x, y, err) : 0.0f;
    if (err)
        return 0.0f;
    const float b = n.right ? evalNode(*n.right, x, y, err) : 0.0f;
    if (err)
        return 0.0f;
    switch (n.code) {
    case kAdd: return a + b;
    case kSub: return a - b;
    case kMul: return a * b;
    case kDiv:
        if (b == 0.0f)
            return err = 1, 0.0f;
        return a / b;
    case kPow:
        // A whole exponent is accepted for a negative base: (-2)^3 is -8, but (-2)^0.5 sets error
        // 2.
        if (a < 0.0f && b != std::floor(b))
            return err = 2, 0.0f;
        return float(std::pow(double(a), double(b)));
    case kExp: return float(std::exp(double(a)));
    case kLn:
    case kLog:
        if (a == 0.0f)
            return err = 1, 0.0f;
        if (a < 0.0f)
            return err = 2, 0.0f;
        return float(n.code == kLn ? std::log(double(a)) : std::log10(double(a)));
    case kSqrt:
        if (a < 0.0f)
            return err = 2, 0.0f;
        return float(std::sqrt(double(a)));
    case kAbs: return std::fabs(a);
    case kSin: return float(std::sin(double(a)));
    case kCos: return float(std::cos(double(a)));
    case kTan: return float(std::tan(double(a)));
    case kAsin: return float(std::asin(double(a)));
    case kAcos: return float(std::acos(double(a)));
    case kAtan: return float(std::atan(double(a)));
    case kSinh: return float(std::sinh(double(a)));
    case kCosh: return float(std::cosh(double(a)));
    case kTanh: return float(std::tanh(double(a)));
    default: return err = 2, 0.0f;
    }
}

// The shortest decimal text without exponent that reads back to the same float.
std::string formatConstant(float value) {
    // Fixed notation needs 39 digits for the largest float and fewer than 60 characters for the
    // tiny ones, so to_chars fits in the buffer.
    char buf[80];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

bool isSumOrDifference(const ex_expr_node& n) { return n.code == kAdd || n.code == kSub; }
bool isArithmetic(const ex_expr_node& n) { return n.code >= kAdd && n.code <= kDiv; }

void print(const ex_expr_node& n, std::string& out);

// Whether the text of `n` printed where a leading minus may stand begins with a minus (the
// first operand that print() writes is what the text begins with).
bool printsLeadingMinus(const ex_expr_node& n) {
    switch (n.code) {
    case kConst: return std::signbit(n.value);
    case kAdd: return printsLeadingMinus(*n.left);
    // print() omits a zero left operand, so 0-x starts with its minus.
    case kSub: return (n.left->code == kConst && n.left->value == 0.0f) || printsLeadingMinus(*n.left);
    case kMul:
    // A sum on the left is put in parentheses by print(), so the text then starts with "(".
    case kDiv: return !isSumOrDifference(*n.left) && printsLeadingMinus(*n.left);
    case kPow: return !isArithmetic(*n.left) && printsLeadingMinus(*n.left);
    default: return false;  // x, y and functions begin with a letter
    }
}

// An operand in parentheses when told, and whenever its text begins with a minus where the
// parser would not read a leading minus (anywhere but the start or just after "(").
void printWrapped(const ex_expr_node& n, bool wrap, std::string& out) {
    // A constant -2 to the right of "x+" is written "x+(-2)"; without the parentheses the parser
    // would split at the minus and find no operand after the "+".
    if (!out.empty() && out.back() != '(' && printsLeadingMinus(n))
        wrap = true;
    if (wrap)
        out += '(';
    print(n, out);
    if (wrap)
        out += ')';
}

void print(const ex_expr_node& n, std::string& out) {
    static const char* const functionNames[] = {"exp", "ln", "log", "sqrt", "abs", "sin", "cos",
                                                "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh"};
    switch (n.code) {
    case kY: out += 'y'; return;
    case kX: out += 'x'; return;
    case kConst: out += formatConstant(n.value); return;
    case kAdd:
        // The left operand needs no parentheses, because chains group to the left, and a leading
        // minus here was already handled when the whole node was wrapped.
        print(*n.left, out);
        out += '+';
        // a+(b+c) keeps its grouping: the parser reads a+b+c as (a+b)+c.
        printWrapped(*n.right, isSumOrDifference(*n.right), out);
        return;
    case kSub:
        if (!(n.left->code == kConst && n.left->value == 0.0f))
            print(*n.left, out);
        out += '-';
        printWrapped(*n.right, isSumOrDifference(*n.right), out);
        return;
    case kMul:
        printWrapped(*n.left, isSumOrDifference(*n.left), out);
        out += '*';
        printWrapped(*n.right, isArithmetic(*n.right), out);
        return;
    case kDiv:
        printWrapped(*n.left, isSumOrDifference(*n.left), out);
        out += '/';
        // 8/(4/2) is 4, but without parentheses it would read back as (8/4)/2, which is 1.
        printWrapped(*n.right, isArithmetic(*n.right), out);
        return;
    case kPow:
        printWrapped(*n.left, isArithmetic(*n.left), out);
        out += '^';
        // 2^(3^2) is 512, while 2^3^2 reads back as (2^3)^2, which is 64. A power on the left
        // therefore needs no parentheses.
        printWrapped(*n.right, isArithmetic(*n.right) || n.right->code == kPow, out);
        return;
    default:
        if (n.code >= kExp && n.code <= kTanh) {
            // Arguments always get parentheses, which also keeps the "t(" of "sqrt(" recognisable
            // when mode 1 text is cleaned again.
            out += functionNames[n.code - kExp];
            printWrapped(*n.left, true, out);
        }
        return;
    }
}

// Lower case and no spaces; `origin` receives, for each byte kept, its offset in `text`.
std::string lowerWithoutSpaces(const std::string& text, std::vector<int>* origin) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == ' ')
            continue;
        out += char(std::tolower(ch));
        if (origin)
            origin->push_back(int(i));
    }
    return out;
}

std::string cleanForMode(const std::string& text, int32_t mode, std::vector<int>* origin) {
    std::string s = lowerWithoutSpaces(text, origin);
    // The text is already lower case and free of spaces, so this step swaps single characters only
    // and origin stays aligned with it.
    if (mode == 1)
        s = ex_cleanedXStringFromTString(s);
    // The typed pi (UTF-8) becomes the one-byte pi of the parser.
    std::string out;
    std::vector<int> map;
    for (size_t i = 0; i < s.size(); ++i) {
        // Two bytes shrink to one here, so the offsets are rebuilt in step with the output; the pi
        // byte points to the first of its two typed bytes.
        if (s.compare(i, 2, "\xCF\x80") == 0) {
            out += char(kPiByte);
            if (origin)
                map.push_back((*origin)[i]);
            ++i;
            continue;
        }
        out += s[i];
        if (origin)
            map.push_back((*origin)[i]);
    }
    if (origin)
        *origin = std::move(map);
    return out;
}

}  // namespace

// --- engine

std::unique_ptr<ex_expr_node> ex_expr_parse(const std::string& text, ex_expr_error* error) {
    ex_expr_error local;
    // The error is cleared before parsing because fail() does not overwrite a code that is already
    // set.
    ex_expr_error* err = error ? error : &local;
    *err = {};
    if (text.size() > size_t(kMaxLength))
        return fail(err, 3, kMaxLength);
    return parseRange(text, 0, int(text.size()), err);
}

float ex_expr_eval(const ex_expr_node& node, float x, float y, int* error) {
    int err = 0;
    float v = evalNode(node, x, y, err);
    // Only the final value is tested. exp(100) overflows a float and gives error 2, but 1/exp(100)
    // divides by infinity and returns 0 without an error.
    if (!err && !std::isfinite(v))
        err = 2;
    if (error)
        *error = err;
    return err ? 0.0f : v;
}

std::string ex_expr_print(const ex_expr_node& node) {
    std::string out;
    print(node, out);
    return out;
}

std::string ex_cleanedAlgebricString(const std::string& text) { return lowerWithoutSpaces(text, nullptr); }

std::string ex_cleanedXStringFromTString(const std::string& text) {
    std::string s = lowerWithoutSpaces(text, nullptr);
    const int n = int(s.size());
    // "sin(t)" becomes "sin(x)" and "tan(t)" becomes "tan(x)", since the t that starts "tan" is
    // kept. Each change is one byte for one byte, which cleanForMode() relies on.
    for (int i = 0; i < n; ++i)
        if (s[size_t(i)] == 't' && !at(s, i, n, "t(") && !at(s, i, n, "tan") && !at(s, i, n, "th"))
            s[size_t(i)] = 'x';
    return s;
}

std::string ex_tStringFromXString(const std::string& text) {
    std::string s = text;
    // The neighbours e and p mark the x of "exp", so "exp(x)" turns into "exp(t)".
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == 'x' && !(i > 0 && s[i - 1] == 'e' && i + 1 < s.size() && s[i + 1] == 'p'))
            s[i] = 't';
    return s;
}

// --- interpreter

bool EXAlgebricInterpreter::setExpression(const std::string& text, int32_t mode) {
    if (mode != 0 && mode != 1)
        return false;
    std::vector<int> origin;
    const std::string cleaned = cleanForMode(text, mode, &origin);
    ex_expr_error error;
    auto node = ex_expr_parse(cleaned, &error);
    // "2 $" is cleaned to "2$" and fails at offset 1, which maps back to offset 2 and is shown as
    // character 3. A failure past the last cleaned byte, as in "2+", maps to the end of the typed
    // text.
    if (!node) {
        // Report the position in the text as typed.
        if (error.position >= 0 && size_t(error.position) < origin.size())
            error.position = origin[size_t(error.position)];
        else if (error.position >= 0)
            error.position = int(text.size());
        lastError_ = error;
        plat::log("set err = %d (at character %d)", error.code, error.position + 1);
        return false;
    }
    // State is replaced only from here on, after the parse has succeeded. The tree passes into
    // shared ownership as const, so later copies can hold it too.
    lastError_ = {};
    mode_ = mode;
    node_ = std::move(node);
    std::string printed = ex_expr_print(*node_);
    std::string canonical = mode == 1 ? ex_tStringFromXString(printed) : std::move(printed);
    // Constants print longer than they may be typed (pi as 3.1415927): a canonical text past
    // what the parser reads would not read back, so such a formula keeps the text as typed.
    if (cleanForMode(canonical, mode, nullptr).size() > size_t(kMaxLength))
        canonical = text;
    text_ = ex_sharedString(std::move(canonical));
    return true;
}

std::string EXAlgebricInterpreter::lastErrorDescription() const {
    const char* what = "";
    switch (lastError_.code) {
    case 0: return "";
    case 1: what = "Unbalanced parentheses"; break;
    case 2: what = "Unexpected character"; break;
    default: what = "Missing operand or argument"; break;
    }
    return std::string(what) + " at character " + std::to_string(lastError_.position + 1);
}

float EXAlgebricInterpreter::evalXYExpression(float x, float y) const {
    return node_ ? ex_expr_eval(*node_, x, y) : 0.0f;
}

// The last error is not carried over: the copy starts with code 0.
std::shared_ptr<EXAlgebricInterpreter> EXAlgebricInterpreter::copy() const {
    auto c = std::make_shared<EXAlgebricInterpreter>();
    c->mode_ = mode_;
    if (node_) {
        c->node_ = node_;
        c->text_ = text_;
    }
    return c;
}

void EXAlgebricInterpreter::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeObject(node_ ? ex_archiveValueOfString(text_) : plat::ArchiveValue(), "algebricString");
    coder.encodeInt32(mode_, "mode");
}

void EXAlgebricInterpreter::initWithCoder(plat::KeyedUnarchiver& coder) {
    mode_ = coder.decodeInt32("mode");
    // The mode indexes the two parse slots below, so an archived value outside 0 and 1 must be
    // replaced first.
    if (mode_ != 0 && mode_ != 1)
        mode_ = 0;
    text_ = ex_emptySharedString();
    // Cleared before parsing, because setExpression() keeps the existing formula on failure and a
    // text that does not parse must leave none.
    node_.reset();
    const plat::ArchiveValue v = coder.decodeObject("algebricString");
    const auto* stored = std::get_if<plat::ArchiveValue::String>(&v.value);
    if (!stored || !*stored)
        return;
    // What the text gave in each mode, for every interpreter of the archive that names it.
    struct Parse {
        bool done = false;
        std::shared_ptr<const ex_expr_node> node;
        EXSharedString text;
        ex_expr_error error;
    };
    using Parses = std::array<Parse, 2>;
    auto parses = coder.convertedOnce<std::shared_ptr<Parses>>(v, [] { return std::make_shared<Parses>(); });
    // Each mode has its own slot because the results differ: the text "t" has the canonical form
    // "x" in mode 0 and "t" in mode 1.
    Parse& parse = (*parses)[size_t(mode_)];
    if (!parse.done) {
        setExpression(**stored, mode_);
        if (node_ && *text_ == **stored)
            text_ = *stored;  // already canonical: the archive's string is the text
        // Failures are stored as well, with a null tree and their error, so a bad text is not
        // parsed again for the next interpreter that names it.
        parse = {true, node_, text_, lastError_};
        return;
    }
    node_ = parse.node;
    text_ = parse.text;
    lastError_ = parse.error;
}

// --- channel

EXAlgebricChannel::EXAlgebricChannel(const std::string& name)
    : EXChannel(name), interpreter_(std::make_shared<EXAlgebricInterpreter>()) {}

std::shared_ptr<EXAlgebricChannel> EXAlgebricChannel::channelWithChannel(const EXChannel& other) {
    auto c = std::make_shared<EXAlgebricChannel>();
    if (!c->initWithChannel(other))
        return nullptr;
    // The cast needs `other` to be an EXAlgebricChannel, and the check of initWithChannel() above
    // is what stands before it. The new channel gets its own interpreter, so a later formula set
    // on one does not reach the other.
    c->interpreter_ = static_cast<const EXAlgebricChannel&>(other).interpreter_->copy();
    return c;
}

std::shared_ptr<EXChannel> EXAlgebricChannel::copy() const { return channelWithChannel(*this); }

bool EXAlgebricChannel::setExpression(const std::string& text) {
    if (!interpreter_->setExpression(text, 1))
        return false;
    // Runs only after a successful parse, to announce the change through the base class. The 0
    // passed here does not affect valueForTime(), which reads the formula alone.
    EXChannel::setValue_forTime(0.0f, EXTime());
    return true;
}

// y is 0 here, so a formula that uses y, p or r as a variable sees 0 for it.
float EXAlgebricChannel::valueForTime(const EXTime& time) const { return interpreter_->evalTExpression(time.time()); }

void EXAlgebricChannel::encodeWithCoder(plat::KeyedArchiver& coder) const {
    EXChannel::encodeWithCoder(coder);
    coder.encodeObject(interpreter_, "interpreter");
}

void EXAlgebricChannel::initWithCoder(plat::KeyedUnarchiver& coder) {
    EXChannel::initWithCoder(coder);
    interpreter_ = coder.decodeObjectOf<EXAlgebricInterpreter>("interpreter");
    // The accessors and valueForTime() dereference this pointer without a test, so it must never
    // stay null.
    if (!interpreter_)
        interpreter_ = std::make_shared<EXAlgebricInterpreter>();
}
