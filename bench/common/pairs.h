// Interleaved pairs of measurements: every benchmark runs its subject and its reference one after the other, round
// by round, so that a change of machine load falls on both sides of a pair, and reports the pairs' ratios.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

constexpr int kMinPairs = 5;

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

// The 1-, 5- and 15-minute load averages as the kernel reports them, for the line that goes with every figure.
inline std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Collects one subject/reference pair per round and prints both sides and their ratio as min/median/max.
class Pairs
{
public:
    explicit Pairs(std::string name, std::string unit) : m_name(std::move(name)), m_unit(std::move(unit)) { }

    void add(double subject, double reference)
    {
        m_subject.push_back(subject);
        m_reference.push_back(reference);
        m_ratio.push_back(reference != 0 ? subject / reference : 0);
    }

    size_t size() const { return m_ratio.size(); }

    Spread ratio() const { return spreadOf(m_ratio); }

    void print(const char *subjectName, const char *referenceName) const
    {
        const Spread s = spreadOf(m_subject), r = spreadOf(m_reference), q = spreadOf(m_ratio);
        std::printf("%s: %zu interleaved pairs, load average %s\n", m_name.c_str(), m_ratio.size(),
            loadAverage().c_str());
        std::printf("  %-14s min %.2f  median %.2f  max %.2f %s\n", subjectName, s.min, s.median, s.max, m_unit.c_str());
        std::printf("  %-14s min %.2f  median %.2f  max %.2f %s\n", referenceName, r.min, r.median, r.max,
            m_unit.c_str());
        std::printf("  %-14s min %.3f  median %.3f  max %.3f\n", "ratio", q.min, q.median, q.max);
    }

private:
    std::string m_name;
    std::string m_unit;
    std::vector<double> m_subject;
    std::vector<double> m_reference;
    std::vector<double> m_ratio;
};

} // namespace bench
