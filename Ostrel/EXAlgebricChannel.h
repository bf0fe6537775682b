// Expression channels: a channel whose value is a formula of time typed by the user, such as
// "2*sin(t)+1".
//
// EXAlgebricInterpreter cleans the typed text, parses it into a binary expression tree, keeps a
// canonical text of it and evaluates the tree in single-precision floats.  It serves formulas of
// x and y (mode 0) and formulas of t (mode 1, t read as x).  The engine (parse, evaluate, print)
// is a set of free functions over ex_expr_node records.
//
// Syntax: numbers ("2", "0.5", "π"), the variables x and y (a lone n or t also reads x, a lone
// p or r reads y), + - * / ^ (all left-associative, ^ binds tighter than * and /, which bind
// tighter than + and -), a leading minus, parentheses, and the functions exp ln log sqrt abs sin
// cos tan asin acos atan sinh (sh) cosh (ch) tanh (th).  Function names are recognised by their
// first letters only.
//
// Main thread only; the engine has no shared state.
#pragma once

#include "Ostrel/EXChannel.h"
#include "Ostrel/EXSharedString.h"

#include <cstdint>
#include <memory>
#include <string>

// --- the expression engine

// Node codes: -2 y, -1 x, 0 constant, 1 + 2 - 3 * 4 / 5 ^, 6 exp, 7 ln, 8 log, 9 sqrt, 10 abs,
// 11 sin, 12 cos, 13 tan, 14 asin, 15 acos, 16 atan, 17 sinh, 18 cosh, 19 tanh.  Functions have
// only a left child.  A node owns its subtree.
struct ex_expr_node {
    int16_t code = 0;
    float value = 0.0f;
    std::unique_ptr<ex_expr_node> left;
    std::unique_ptr<ex_expr_node> right;
};

// Parse and evaluation errors: 1 unbalanced parentheses, division by zero or logarithm of zero;
// 2 unexpected character or a domain error (root or logarithm of a negative number, negative
// base with a fractional exponent, a result that is not finite); 3 missing operand or argument.
struct ex_expr_error {
    int code = 0;       // 0: none
    int position = -1;  // byte offset in the parsed (cleaned) text where it fails, -1 unknown
};

// Parses the cleaned bytes.  On failure returns null and fills *error.  Texts longer than
// 32767 bytes fail with error 3 at 32767.
std::unique_ptr<ex_expr_node> ex_expr_parse(const std::string& text, ex_expr_error* error);
// The value of the tree at (x, y); an evaluation error gives 0.0 and sets *error when given.
// A result that is not finite (overflow, NaN from a function outside its domain) counts as
// error 2 and also gives 0.0.
float ex_expr_eval(const ex_expr_node& node, float x, float y, int* error = nullptr);
// The canonical text (not limited in length).  Every canonical text parses back to an equal
// tree: constants never use exponent notation, the absolute value prints as "abs(...)", and a
// power's exponent that is itself a power is parenthesised, and so is a leading minus to the
// right of a "+".
std::string ex_expr_print(const ex_expr_node& node);

// Text substitution of the typed formula.
// Lower case, every space removed.
std::string ex_cleanedAlgebricString(const std::string& text);
// Lower case; each "t" becomes "x" except where it begins a function name ("t(" ending
// "sqrt(", "tan", "th"); every space removed.
std::string ex_cleanedXStringFromTString(const std::string& text);
// Each "x" becomes "t", except the "x" of "exp".
std::string ex_tStringFromXString(const std::string& text);

// --- the interpreter

class EXAlgebricInterpreter : public plat::Codable {
public:
    // Mode 0, empty text, no tree.
    EXAlgebricInterpreter() = default;

    // False without change for a mode other than 0 and 1.  Otherwise the text is cleaned for the
    // mode and parsed; on success the tree and the canonical text (mode 1: written with t) replace
    // the old ones and the mode is stored; on failure the interpreter keeps its formula, "set err
    // = %d" is logged with the error's code and position, and lastError() says what failed.
    bool setExpression(const std::string& text, int32_t mode);
    const std::string& expression() const { return *text_; }
    int32_t mode() const { return mode_; }
    bool hasFormula() const { return node_ != nullptr; }
    // The error of the last failed setExpression (code 0 after a success).
    ex_expr_error lastError() const { return lastError_; }
    // A sentence for the user: what failed and at which character (1-based) of the typed text.
    std::string lastErrorDescription() const;

    // 0.0 without a tree or on an evaluation error.
    float evalXYExpression(float x, float y) const;
    float evalTExpression(float t) const { return evalXYExpression(t, 0.0f); }

    // The same formula, sharing this interpreter's tree and text (neither ever changes).
    std::shared_ptr<EXAlgebricInterpreter> copy() const;

    // plat::Codable: "algebricString" (the canonical text) and "mode".  Decoding parses the text
    // again; a text that does not parse leaves the interpreter without formula.  Interpreters of
    // one archive that name the same text in the same mode parse it once and share its tree and
    // its canonical text (the archive's own string when it is already canonical), and encoding
    // them again stores that one text.
    std::string archiveClassName() const override { return "EXAlgebricInterpreter"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    // --- main thread only
    int32_t mode_ = 0;
    EXSharedString text_ = ex_emptySharedString();  // never changed once made, like the tree
    std::shared_ptr<const ex_expr_node> node_;  // never changed once made: copies may share it
    ex_expr_error lastError_;
};

class EXAlgebricChannel : public EXChannel {
    Q_OBJECT

public:
    explicit EXAlgebricChannel(const std::string& name = "no name");

    // A channel with the name, colour, unit type and formula of `other`; null unless `other`
    // is exactly an EXAlgebricChannel.
    static std::shared_ptr<EXAlgebricChannel> channelWithChannel(const EXChannel& other);
    std::shared_ptr<EXChannel> copy() const override;

    // A formula of t (mode 1).  False, and the channel unchanged, when the text does not parse
    // (interpreter().lastErrorDescription() says where); on success the channel announces the
    // change (invalidate, the owner's invalidate, EXM_ChannelChanged).
    bool setExpression(const std::string& text);
    const std::string& expression() const { return interpreter_->expression(); }
    const EXAlgebricInterpreter& interpreter() const { return *interpreter_; }

    // The formula at the time's float seconds; 0 without formula.
    float valueForTime(const EXTime& time) const override;

    // plat::Codable: the base keys, then "interpreter".
    std::string archiveClassName() const override { return "EXAlgebricChannel"; }
    std::vector<std::string> archiveClassHierarchy() const override {
        return {"EXAlgebricChannel", "EXChannel", "NSObject"};
    }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    std::shared_ptr<EXAlgebricInterpreter> interpreter_;
};

using EXAlgebricChannelPtr = std::shared_ptr<EXAlgebricChannel>;
