/* Decisions from the JVM class inventory: the components of a servlet
 * container that no class file stands behind, and the request path
 * rewritten by a transformer. Each decision is a detection record of its
 * own, appended after the rules of every rule set, so its findings take the
 * path of a rule match (hits, event 0 with a block, dumps, filters). */
#ifndef KVO_ENGINE_JVM_MD_JVM_DECIDE_H
#define KVO_ENGINE_JVM_MD_JVM_DECIDE_H

#include "engine/mdengine.h"
#include "jvm/md_jvm.h"

#include <cstdint>
#include <string>
#include <vector>

/* The decisions, in the order of their records. */
enum md_jvm_decision_id {
    MD_JVM_FILTER = 0,      /* KVO-JVM-0001 */
    MD_JVM_SERVLET = 1,     /* KVO-JVM-0002 */
    MD_JVM_LISTENER = 2,    /* KVO-JVM-0003 */
    MD_JVM_VALVE = 3,       /* KVO-JVM-0004 */
    MD_JVM_SPRING = 4,      /* KVO-JVM-0005 */
    MD_JVM_REWRITTEN = 5,   /* KVO-JVM-0006 */
    MD_JVM_LATE_AGENT = 6,  /* KVO-JVM-0007 */
    MD_JVM_OWN_LOADER = 7,  /* KVO-JVM-0008 */
    MD_JVM_DECISIONS = 8
};

struct md_jvm_finding {
    uint32_t decision;       /* md_jvm_decision_id */
    size_t cls;              /* index in the inventory's classes; SIZE_MAX: none (the agent decision) */
    std::string reason;      /* one line: what was seen */
};

/* Where the class files of a process can be: answers for the decisions.
 * The real one looks in the process's own file view (md_jvm_origin_open);
 * tests give their own. */
struct md_jvm_origin {
    void *ctx;
    /* A class file of this name (a/b/C) in a jar, war or class directory
     * the process has open or on its class path, that still exists. */
    bool (*has_class_file)(void *ctx, const std::string &name);
    /* The JSP page a JasperLoader class was compiled from still exists
     * (page: the path the class name gives, e.g. "/admin/a-b.jsp"). */
    bool (*has_jsp)(void *ctx, const std::string &page);
    /* The class's constant pool holds one of the texts (needles ends with
     * null); null when constant pools cannot be read. */
    bool (*refers)(void *ctx, const md_jvm_inventory &inv, const md_jvm_class &c, const char *const *needles);
    /* The JVM loaded libinstrument.so without a -javaagent on its command
     * line: an agent was attached while it ran. */
    bool late_agent;
};

uint32_t md_jvm_decision_count(void);
/* The record of decision i (its index field left 0 for the caller). */
void md_jvm_decision_record(uint32_t i, md_detection_record *rec);

/* Decides over an inventory. Deterministic: findings in class order. */
void md_jvm_decide(const md_jvm_inventory &inv, const md_jvm_origin &origin, std::vector<md_jvm_finding> *out);

/* The JSP page a Jasper-compiled class name stands for ("org/apache/jsp/
 * admin/a_002db_jsp$1" -> "/admin/a-b.jsp"); empty when the name is not one. */
std::string md_jvm_jsp_page(const std::string &class_name);

/* The real origin of a live process: its open and mapped jars, its class
 * path, the class directories and pages of its web applications, all seen
 * through /proc/PID/root. Built lazily; released by md_jvm_origin_close. */
md_jvm_origin *md_jvm_origin_open(uint32_t pid);
void md_jvm_origin_close(md_jvm_origin *o);

/* Class names (a/b/C) of the .class entries of a zip file's central
 * directory (prefixes WEB-INF/classes/, BOOT-INF/classes/ and
 * META-INF/versions/N/ removed), and of the jars stored in it uncompressed
 * (BOOT-INF/lib/, WEB-INF/lib/). Returns 0, or -1 when the file is not a
 * zip it can read within its limits. */
int md_jvm_zip_classes(int fd, std::vector<std::string> *out);

#endif
