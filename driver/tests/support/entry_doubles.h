/*
 * Lets tests read the doubles' call log and set their results.
 */
#pragma once
#include <string>
#include <vector>

extern std::vector<std::string> g_entry_calls;
extern int g_pellix_init_result;
extern int g_ftl_init_result;
extern int g_format_abort_result;
