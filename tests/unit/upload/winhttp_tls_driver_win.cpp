/* Driver of the WinHTTP sink's TLS test (winhttp_tls_test.py):
 *   winhttp_tls_driver.exe trust CA_DER     puts the certificate into the
 *                                           machine's Root store
 *   winhttp_tls_driver.exe untrust CA_DER   takes it out again
 *   winhttp_tls_driver.exe send URL TOKEN_FILE
 *       sends one envelope {"tls":1} through the sink and prints
 *       "rc=<result> acked=<0|1> err=<reason>"
 * The store is changed in a process of its own: Wine's chain engine reads
 * the Root store once per process. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "sink.h"

/* Adds (or, with remove, deletes) the DER certificate in the machine's
 * Root store; 0 or 1. */
static int change_root(const char *der_path, bool remove)
{
    FILE *f = fopen(der_path, "rb");
    if (!f)
        return 1;
    unsigned char der[16384];
    size_t n = fread(der, 1, sizeof der, f);
    fclose(f);
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    if (!root)
        return 1;
    PCCERT_CONTEXT added = nullptr;
    BOOL ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, (DWORD)n,
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added);
    if (ok && remove)
        ok = CertDeleteCertificateFromStore(added); /* frees the context */
    else if (added)
        CertFreeCertificateContext(added);
    CertCloseStore(root, 0);
    return ok ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "trust") == 0)
        return change_root(argv[2], false);
    if (argc == 3 && strcmp(argv[1], "untrust") == 0)
        return change_root(argv[2], true);
    if (argc != 4 || strcmp(argv[1], "send") != 0)
        return 2;
    std::string ini = std::string("[server]\nurl = ") + argv[2] + "\ntoken_file = " + argv[3] +
                      "\ntimeout_ms = 60000\nconnect_timeout_ms = 60000\n";
    ini_file *i = ini_file_parse(ini.c_str(), ini.size());
    upload_sink_env env = {".", ".", i, "uuid", nullptr};
    void *state = nullptr;
    char err[UPLOAD_ERR_TEXT] = "";
    upload_record r = {1, "{\"tls\":1}", 9};
    uint8_t acked = 0;
    int rc = upload_sink_https.open(&env, &state, err, sizeof err);
    if (rc == 0) {
        rc = upload_sink_https.send_batch(state, &r, 1, &acked, err, sizeof err);
        upload_sink_https.close(state);
    }
    ini_file_free(i);
    printf("rc=%d acked=%d err=%s\n", rc, acked, err);
    fflush(stdout);
    return 0;
}
