/* The floor of a certificate check: load libssl and libcrypto, read one PEM certificate,
 * parse its DER with d2i_X509 and print it. brenk's start-up is measured against this. */
#include <stdio.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CERT.pem\n", argv[0]);
        return 2;
    }
    OPENSSL_init_ssl(0, NULL); /* libssl is loaded and initialised, as brenk's is */
    BIO* in = BIO_new_file(argv[1], "r");
    char* name = NULL;
    char* header = NULL;
    unsigned char* data = NULL;
    long len = 0;
    if (in == NULL || PEM_read_bio(in, &name, &header, &data, &len) != 1) return 1;
    const unsigned char* p = data;
    X509* x = d2i_X509(NULL, &p, len);
    if (x == NULL) return 1;
    BIO* out = BIO_new_fp(stdout, BIO_NOCLOSE);
    X509_print_ex(out, x, XN_FLAG_ONELINE, 0);
    BIO_free(out);
    X509_free(x);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(in);
    return 0;
}
