// The validator table of submission: each type's rules (validate.cpp).
#include "driver/channel/validate.h"

#define V(t) [](nand_dev* d, pellix_request* r) { return pellix_validate_rules[t](d, r); }
const pellix_validate_fn pellix_validators[10] = {V(0), V(1), V(2), V(3), V(4), V(5), V(6), V(7), V(8), V(9)};
#undef V
