// Allocation failures on demand: while a FailingAllocations object lives on a thread, every
// operator new of that thread asking for at least `minBytes` throws std::bad_alloc. The test
// programs that include failing_new.cpp replace the global operator new and delete for this.
#pragma once

#include <cstddef>

namespace testsupport {

class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t minBytes);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

} // namespace testsupport
