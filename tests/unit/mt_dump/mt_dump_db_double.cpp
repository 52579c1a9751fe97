/* The scripted detection filter database: mt_step_stmt and
 * select_mem_block_md5 over rows in memory. */
#include "mt_dump_db_double.h"

#include <string.h>

#include "mem_trojans.h"
#include "mt_dump_fixture.h"
#include "mt_sqlite.h"

// Answers the dump's database calls from s_rows, which holds at most one row per process guid and
// rule id because an insert for a known pair overwrites it. The failure flags in g_db_script are
// looked at before any row is changed, and db_open resets both rows and script.
db_double_script g_db_script;
static std::vector<mt_filter_record> s_rows;

static mt_filter_record *find_row(uint64_t guid, const char *rule_id)
{
    // The comparison is bounded because a rule id may fill its field and then has no NUL.
    for (auto &r : s_rows)
        if (r.process_guid == guid && strncmp(r.rule_id, rule_id, sizeof(r.rule_id)) == 0)
            return &r;
    return nullptr;
}

int32_t mt_step_stmt(uint32_t id, void *record)
{
    auto *in = (const mt_filter_record *)record;
    mt_filter_record *row = find_row(in->process_guid, in->rule_id);
    switch (id) {
    case MT_STMT_INSERT_RECORD:
        if (g_db_script.fail_insert)
            return SQLITE_IOERR;
        if (row)
            *row = *in;
        else
            s_rows.push_back(*in);
        return 0;
    case MT_STMT_UPDATE_MD5:
        if (g_db_script.fail_update)
            return SQLITE_IOERR;
        if (row)
            memcpy(row->md5, in->md5, sizeof(row->md5));
        // An update that finds no row succeeds, as an SQL UPDATE matching nothing does.
        return 0;
    default:
        return -1;
    }
}

int32_t select_mem_block_md5(const char *rule_id, char *md5)
{
    if (g_db_script.fail_select)
        return -1;
    if (g_db_script.select_answer) {
        strcpy(md5, g_db_script.select_answer);
        return 0;
    }
    if (mt_filter_record *row = find_row(g_cur_proc_guid, rule_id))
        memcpy(md5, row->md5, sizeof(row->md5));
    // Without a row md5 is left as the caller passed it, so 0 alone does not mean that an MD5 was
    // found.
    return 0;
}

void db_open(void)
{
    s_rows.clear();
    g_db_script = db_double_script();
}

void db_close(void) {}

std::vector<dump_row> db_rows(void)
{
    std::vector<dump_row> rows;
    for (auto &r : s_rows)
        rows.push_back({r.process_guid, std::string(r.rule_id, strnlen(r.rule_id, 40)), r.md5,
                        r.last_sent_time});
    return rows;
}
