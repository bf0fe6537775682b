#include "Ostrel/EXNaming.h"

namespace {
// The digits of the largest number a proposal is made of.
constexpr size_t kMaxDigits = 19;
}  // namespace

void EXNameUtils::TakenNames::add(std::string_view name) {
    if (name.size() < prefix_.size() + 2 || name.size() > prefix_.size() + 1 + kMaxDigits) return;
    if (name.substr(0, prefix_.size()) != prefix_ || name[prefix_.size()] != ' ') return;
    const std::string_view digits = name.substr(prefix_.size() + 1);
    if (digits[0] == '0') return;  // proposals have no leading zero
    unsigned long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return;
        n = n * 10 + unsigned(c - '0');
    }
    numbers_.insert(n);
}

void EXNameUtils::TakenNames::add(const QString& name) {
    // A text of more UTF-16 units than a proposal's bytes has more bytes too.
    if (size_t(name.size()) > prefix_.size() + 1 + kMaxDigits) return;
    add(std::string_view(name.toStdString()));
}

std::string EXNameUtils::TakenNames::proposal() const {
    // The numbers are kept in order: the first gap, or the one after the last of an unbroken run.
    unsigned long long n = 1;
    for (auto it = numbers_.lower_bound(1); it != numbers_.end() && *it == n; ++it) ++n;
    return prefix_ + " " + std::to_string(n);
}
