// Card images of the simulated card for power-cut tests: a temporary
// folder, and copies of a card's NAND files (large and sparse: only their
// data extents are copied).
#pragma once

#include <string>

// A new folder under the temporary directory, named after `what`.
std::string card_image_temp_dir(const char* what);
// Copies every regular file of the card folder `from` into `to`.
void card_image_copy(const std::string& from, const std::string& to);
