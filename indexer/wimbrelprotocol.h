#pragma once
// WimbrelProtocol: the vocabulary of the index-server protocol, shared by the
// index server and its clients. A client opens with the line greating; the
// server answers greatingAnswer and the version line "<major>.<minor>", then
// both exchange framed XML documents.

namespace WimbrelProtocol {

// --- Handshake ---
inline constexpr char greating[] = "Hello Wimbrel";
inline constexpr char greatingAnswer[] = "Welcome to Wimbrel";
inline constexpr short currentMajorVersion = 3;
inline constexpr short currentMinorVersion = 0;

// --- Administration ---
inline constexpr char wimbrelAdmin[] = "WimbrelAdmin";
inline constexpr char quit[] = "Quit";

// --- Queries ---
inline constexpr char wimbrelQuery[] = "WimbrelQuery";

}  // namespace WimbrelProtocol
