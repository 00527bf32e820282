// An observer of the device library's log hub that keeps what it is sent:
// the log lines with their level (without the "[date, time]  " stamp unless
// told to keep it), and every report of any kind in the order it came.
// Subscribing is the test's business: a family initialisation drops the
// observers, so some tests subscribe again after it.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "devicelib/msg.h"

class LogCapture : public IResponder {
public:
    enum class Stamp { kStrip, kKeep };

    struct Line {
        int level;
        std::string text;
        bool operator==(const Line&) const = default;
        friend void PrintTo(const Line& line, std::ostream* out) {
            *out << line.level << " \"" << line.text << "\"";
        }
    };
    // kind is "log", "raw", "status" or "progress"; a and b are the level,
    // the two status values or the percentage.
    struct Report {
        std::string kind;
        std::string text;
        int a = 0;
        int b = 0;
        bool operator==(const Report&) const = default;
        friend void PrintTo(const Report& r, std::ostream* out) {
            *out << r.kind << "(" << r.text << ", " << r.a << ", " << r.b << ")";
        }
    };

    explicit LogCapture(Stamp stamp = Stamp::kStrip) : m_stamp(stamp) {}

    void OnLog(const char* line, int level) override {
        std::string text = m_stamp == Stamp::kStrip ? WithoutStamp(line) : line;
        lines.push_back({level, text});
        reports.push_back({"log", text, level});
    }
    void OnRawText(const char* text, int level) override { reports.push_back({"raw", text, level}); }
    void OnStatus(const char* text, int value1, int value2) override {
        reports.push_back({"status", text, value1, value2});
    }
    void OnProgress(int percent) override { reports.push_back({"progress", "", percent}); }
    void SetLevel(int) override {}

    // How many lines read exactly `text`, at any level or at `level`.
    int Count(const std::string& text) const {
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.text == text; }));
    }
    int Count(const std::string& text, int level) const {
        return static_cast<int>(std::count(lines.begin(), lines.end(), Line{level, text}));
    }
    bool Has(const std::string& text) const { return Count(text) > 0; }
    // How many lines hold `part` anywhere, at any level.
    int CountHolding(const std::string& part) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const Line& l) { return l.text.find(part) != std::string::npos; }));
    }

    // Forgets everything kept so far.
    void Clear() {
        lines.clear();
        reports.clear();
    }

    std::vector<Line> lines;
    std::vector<Report> reports;

private:
    // "name, text" of "[date, time]  name, text".
    static std::string WithoutStamp(const std::string& line) {
        std::size_t at = line.find("]  ");
        return at == std::string::npos ? line : line.substr(at + 3);
    }

    Stamp m_stamp;
};
