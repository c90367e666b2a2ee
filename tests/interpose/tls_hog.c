/* SPDX-License-Identifier: MIT */
/* A plugin that takes PTFORK_HOG_BYTES of static TLS (initial-exec), as a
 * host's own late-loaded objects may, leaving little of the surplus. */
__attribute__((tls_model("initial-exec"))) __thread char hog[PTFORK_HOG_BYTES];

char *hog_address(void) {
    return hog;
}
