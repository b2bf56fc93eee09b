// Card images of the simulated card for power-cut tests: a temporary
// folder, and copies of a card's NAND files (large and sparse: only their
// data extents are copied).
#pragma once

#include <string>

// Whether the test is built with ThreadSanitizer: power-cut harnesses that set
// the card's cut point and read its operation count from outside the card's
// threads leave their cuts out there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_TSAN = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool UNDER_TSAN = true;
#else
inline constexpr bool UNDER_TSAN = false;
#endif
#else
inline constexpr bool UNDER_TSAN = false;
#endif

// A new folder under the temporary directory, named after `what`.
std::string card_image_temp_dir(const char* what);
// Copies every regular file of the card folder `from` into `to`.
void card_image_copy(const std::string& from, const std::string& to);
