// Plain models of the near and wildcard matches, written from their
// definitions and sharing nothing with the library: the full table of the
// optimal string alignment distance, and a pattern matcher that tries every
// split of the key at each star.
#ifndef TARVEK_MATCH_MODELS_H
#define TARVEK_MATCH_MODELS_H

#include <algorithm>
#include <string>
#include <vector>

namespace match_model {

inline unsigned char folded(char c, bool fold_case) {
    auto b = static_cast<unsigned char>(c);
    return fold_case && b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

// The distance by its definition: the whole table, a swap of two neighbours
// counted as one edit where neither is edited again.
inline unsigned model_distance(const std::string& a, const std::string& b, bool fold_case) {
    std::vector<std::vector<unsigned>> d(a.size() + 1, std::vector<unsigned>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = static_cast<unsigned>(i);
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = static_cast<unsigned>(j);
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = folded(a[i - 1], fold_case) == folded(b[j - 1], fold_case);
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && folded(a[i - 1], fold_case) == folded(b[j - 2], fold_case) &&
                folded(a[i - 2], fold_case) == folded(b[j - 1], fold_case))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The pattern by its definition, read straight from the pattern's text: a
// star tries every length, a set is read at the place it stands.
inline bool model_set(const std::string& p, std::size_t at, unsigned char c, bool fold_case,
                      std::size_t& end) {
    std::size_t i = at + 1;
    bool complement = i < p.size() && p[i] == '!';
    if (complement)
        ++i;
    bool found = false;
    for (bool first = true; i < p.size(); first = false) {
        if (p[i] == ']' && !first) {
            end = i + 1;
            return found != complement;
        }
        char low = p[i] == '\\' && i + 1 < p.size() ? p[++i] : p[i];
        char high = low;
        ++i;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            high = p[i + 1] == '\\' && i + 2 < p.size() ? p[i + 2] : p[i + 1];
            i += p[i + 1] == '\\' && i + 2 < p.size() ? 3 : 2;
        }
        for (int b = static_cast<unsigned char>(low); b <= static_cast<unsigned char>(high); ++b)
            found = found || folded(static_cast<char>(b), fold_case) == c;
    }
    end = 0; // not closed
    return false;
}

inline bool model_glob(const std::string& p, std::size_t pi, const std::string& k, std::size_t ki,
                       bool fold_case) {
    if (pi == p.size())
        return ki == k.size();
    if (p[pi] == '*') {
        for (std::size_t take = ki; take <= k.size(); ++take)
            if (model_glob(p, pi + 1, k, take, fold_case))
                return true;
        return false;
    }
    if (ki == k.size())
        return false;
    const unsigned char c = folded(k[ki], fold_case);
    if (p[pi] == '?')
        return model_glob(p, pi + 1, k, ki + 1, fold_case);
    if (p[pi] == '[') {
        std::size_t end = 0;
        bool in = model_set(p, pi, c, fold_case, end);
        if (end != 0)
            return in && model_glob(p, end, k, ki + 1, fold_case);
    }
    std::size_t at = p[pi] == '\\' && pi + 1 < p.size() ? pi + 1 : pi;
    return folded(p[at], fold_case) == c && model_glob(p, at + 1, k, ki + 1, fold_case);
}

// A key of the index: visible bytes, at most one space between two of them.
inline bool is_key(const std::string& k) {
    if (k.empty() || k.front() == ' ' || k.back() == ' ')
        return false;
    return std::count(k.begin(), k.end(), ' ') <= 1;
}

} // namespace match_model

#endif
