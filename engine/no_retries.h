// Runs a flow with "Retry Cnt" at 0, so that its failures are reported,
// and gives the object's count back after, so that a count an earlier job
// left in the object cannot silence the flows.
#pragma once

class NoRetries {
public:
    explicit NoRetries(int& count) : m_count(count), m_saved(count) { m_count = 0; }
    ~NoRetries() { m_count = m_saved; }
    NoRetries(const NoRetries&) = delete;
    NoRetries& operator=(const NoRetries&) = delete;

private:
    int& m_count;
    int m_saved;
};
