/* The upload plugins' settings (config/upload.ini) on any text, read as
 * both plugins read them at start: the spool's limits and the sender's
 * numbers, the sink of each plugin, the HTTPS client's settings (with the
 * secret files they name) and, where built, the Kafka sink's.
 *
 * Properties: every number in force lies in its range; a sink chosen for an
 * http:// URL is there only when allow_plaintext = 1 says so; no URL in use
 * is longer than the limit; a refusal says why. */
#include <string.h>
#include <strings.h>

#include "curl_common.h"
#include "file_upload.h"
#include "fuzz_common.h"
#include "host/obxbase.h"
#include "runtime.h"
#ifdef KVO_HAVE_KAFKA
#include "sink_kafka.h"
#endif

void fuzz_setup(void) {}

namespace {

int never_stopping(void) { return 0; }

/* A URL of [server] key that a chosen sink would use. */
void check_url_in_use(ini_file *ini, const char *key)
{
    const char *url = upload_setting(ini, "server", key, "");
    FUZZ_CHECK(strlen(url) <= UPLOAD_URL_MAX);
    if (strncasecmp(url, "http://", 7) == 0)
        FUZZ_CHECK(strcmp(upload_setting(ini, "server", "allow_plaintext", "0"), "1") == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ini_file *ini = ini_file_parse((const char *)data, size);
    FUZZ_CHECK(ini != nullptr);

    spool_limits lim;
    upload_spool_limits(ini, &lim);
    FUZZ_CHECK(lim.max_bytes >= (1ull << 20) && lim.max_bytes <= (1ull << 40));
    FUZZ_CHECK(lim.segment_bytes >= (64u << 10) && lim.segment_bytes <= (1u << 30));
    FUZZ_CHECK(lim.max_record >= (1u << 10) && lim.max_record <= SPOOL_READ_MAX_RECORD);
    upload_sender_config cfg = {};
    upload_sender_numbers(ini, &cfg);
    FUZZ_CHECK(cfg.batch_max >= 1 && cfg.batch_max <= 100000);
    FUZZ_CHECK(cfg.batch_bytes >= (1u << 10) && cfg.batch_bytes <= (1u << 30));
    FUZZ_CHECK(cfg.retry_first_ms >= 10 && cfg.retry_max_ms >= 10);

    char err[UPLOAD_ERR_TEXT] = "";
    const upload_sink_ops *sink = upload_choose_sink(ini, err, sizeof err);
    FUZZ_CHECK(sink != nullptr || err[0] != '\0');
    if (sink == &upload_sink_https)
        check_url_in_use(ini, "url");
    err[0] = '\0';
    const upload_sink_ops *files = file_upload_choose_sink(ini, err, sizeof err);
    FUZZ_CHECK(files != nullptr || err[0] != '\0');
    if (files != nullptr && upload_setting(ini, "server", "file_url", nullptr))
        check_url_in_use(ini, "file_url");

    upload_sink_env env = {};
    env.root = fuzz_temp_dir();
    env.upload_dir = fuzz_temp_dir();
    env.ini = ini;
    env.host_uuid = "00000000-0000-0000-0000-000000000000";
    env.stopping = never_stopping;
    upload_tls tls;
    memset(&tls, 0, sizeof tls);
    err[0] = '\0';
    if (upload_tls_load(&env, &tls, err, sizeof err) == 0) {
        FUZZ_CHECK(memchr(tls.auth_header, 0, sizeof tls.auth_header) != nullptr);
        FUZZ_CHECK(tls.timeout_ms >= 100 && tls.connect_timeout_ms >= 100);
    } else {
        FUZZ_CHECK(err[0] != '\0');
    }
    upload_tls_clear(&tls);
#ifdef KVO_HAVE_KAFKA
    kafka_sink_settings ks;
    err[0] = '\0';
    if (kafka_sink_settings_load(ini, &ks, err, sizeof err) != 0)
        FUZZ_CHECK(err[0] != '\0');
#endif
    ini_file_free(ini);
    return 0;
}
