/* A scripted capture plugin with the process chain, for the report tests:
 * built as tests/unit/report/fakes/kvo_cap_process.4.so (never installed).
 * _get_process_info answers the one scripted parent; the chain calls hand out
 * the scripted records in order. The test scripts it through the extra
 * exports below, looked up on the same module. */
#ifndef KVO_TESTS_REPORT_CAP_TREE_FAKE_H
#define KVO_TESTS_REPORT_CAP_TREE_FAKE_H

#include <stdint.h>

#include "plugins/cap_process_utils.h"

/* "tree_fake_set_parent": the record _get_process_info gives for its pid
 * (every other pid: CAP_PROC_E_EXITED); null: none. */
typedef void (*tree_fake_set_parent_fn)(const process_info *parent);
/* "tree_fake_set_chain": the records of every later query, copied. */
typedef void (*tree_fake_set_chain_fn)(const process_info *records, int32_t n);
/* "tree_fake_set_results": what _init_process_info and _query_process_info
 * return (query: a value of 1 or more means "the number of records"). */
typedef void (*tree_fake_set_results_fn)(int32_t init_result, int32_t query_result);
/* "tree_fake_counts": calls of init, query and pop so far; the arguments
 * of the last init and query. */
typedef struct tree_fake_counts {
    int32_t inits, queries, pops;
    int32_t last_init_n, last_query_pid, last_query_flags;
} tree_fake_counts;
typedef void (*tree_fake_get_counts_fn)(tree_fake_counts *out);

#endif
