/* Stand-in until the white-list rules are built: there are no rules to free. */
#include "global_set.h"

void uninit_all_white_list(void) {}
