/* A scripted detection filter database for the dump tests: the rows live in
 * memory, and each of the three calls the dump makes can be made to fail. */
#ifndef KVO_TESTS_MT_DUMP_DB_DOUBLE_H
#define KVO_TESTS_MT_DUMP_DB_DOUBLE_H

#include <string>

struct db_double_script {
    bool fail_insert = false;
    bool fail_update = false;
    bool fail_select = false;
    /* When set, every lookup answers this text instead of the stored MD5. */
    const char *select_answer = nullptr;
};

extern db_double_script g_db_script;

#endif
