// The error object of data and stream errors: a 1024-byte text thrown by value, caught as const&.
#pragma once

class kkException {
public:
    // Formats the text. Outside an expecting region of the calling thread this is first a fatal error.
    explicit kkException(const char* format, ...);
    kkException(const kkException& other);
    kkException& operator=(const kkException& other);
    ~kkException();

    const char* Text() const { return mText; }

    static constexpr int TEXT_SIZE = 1024;

private:
    char mText[TEXT_SIZE];
};

// A region of the calling thread in which a kkException is expected and caught: it only logs.
void kkExceptionExpectBegin();
unsigned kkExceptionExpectEnd();

// Begin on construction, end on destruction (also when an exception leaves the region).
class kkExceptionExpectScope {
public:
    kkExceptionExpectScope() { kkExceptionExpectBegin(); }
    ~kkExceptionExpectScope() { kkExceptionExpectEnd(); }
    kkExceptionExpectScope(const kkExceptionExpectScope&) = delete;
    kkExceptionExpectScope& operator=(const kkExceptionExpectScope&) = delete;
};
