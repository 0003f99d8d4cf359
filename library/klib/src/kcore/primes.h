// The prime capacities of KCORE::LinearHashTable.
#pragma once

namespace KCORE {

constexpr int kPrimeCount = 175;
extern const int primes[kPrimeCount];

// The prime at index, asserting that the table holds it; 0 past its end.
int GetPrime(int index);

} // namespace KCORE
