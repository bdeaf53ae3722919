// platform/HostMemory.hpp - private to platform/: the host memory that the heap and
// the XMS blocks stand in, as the host half (platform/<host>/HostMemory.cpp) gives it.
// Never included outside platform/.
#pragma once
#include <cstdint>

// Address space of that many bytes (at least one), neither touched nor backed yet;
// nullptr when the host refuses it.
std::uint8_t* HostReserve(std::uint64_t bytes);
// Gives back what HostReserve gave, committed or not.
void HostRelease(std::uint8_t* base, std::uint64_t bytes);
// Makes [base, base + to) of a reservation of size bytes writable, where [base,
// base + from) already is, and gives how far it now is: at least to and at most size,
// or less than to when the host refuses. A host that backs pages when they are first
// touched gives size at the first call. The pages read as zeros until written.
std::uint64_t HostCommit(std::uint8_t* base, std::uint64_t size, std::uint64_t from, std::uint64_t to);
// Whether the host would reserve and back bytes (at least one) now; nothing stays
// reserved. A limit on the address space or on committed memory says no.
bool HostCouldReserve(std::uint64_t bytes);
// Backs the pages of [base + from, base + to) of a reservation without changing a byte
// (any thread may call it while another writes there), so that the first write to them
// does not stop; stops where the pages are not writable yet, and gives in reached how
// far it got. false when the host backs no page ahead: asking again is no use.
bool HostPopulate(std::uint8_t* base, std::uint64_t from, std::uint64_t to, std::uint64_t& reached);
// The pages of [base + from, base + to), backed but never written, given back to the
// host; they read as zeros again. from and to are multiples of the page.
void HostDiscard(std::uint8_t* base, std::uint64_t from, std::uint64_t to);

// Built on HostCouldReserve (Memory.cpp): the largest multiple of unit, at most most,
// that the host would reserve now with roomLeft more beside it.
std::uint64_t LargestReservable(std::uint64_t most, std::uint64_t unit, std::uint64_t roomLeft);
