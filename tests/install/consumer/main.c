/* A C host: two states, three time points, the log-likelihood from getl_. */
#include <math.h>
#include <stdio.h>
#include <tavrel.h>

int main(void) {
    const int32_t n = 2, t = 3;
    const double dens[6] = {0.5, 0.25, 0.25, 0.5, 1.0, 0.5};
    const double tpm[4] = {0.75, 0.5, 0.25, 0.5};
    const double delta[2] = {0.5, 0.5};
    double phi[2], work[2], scale[3];
    getl_(dens, NULL, tpm, delta, &n, &t, phi, work, scale);
    double loglik = 0.0;
    for (int i = 0; i < t; ++i) loglik += log(scale[i]);
    /* Same likelihood written out: delta' D1 tpm D2 tpm D3 1. */
    double a1 = delta[0] * dens[0], a2 = delta[1] * dens[1];
    double b1 = (a1 * tpm[0] + a2 * tpm[1]) * dens[2];
    double b2 = (a1 * tpm[2] + a2 * tpm[3]) * dens[3];
    double c1 = (b1 * tpm[0] + b2 * tpm[1]) * dens[4];
    double c2 = (b1 * tpm[2] + b2 * tpm[3]) * dens[5];
    double direct = log(c1 + c2);
    if (fabs(loglik - direct) > 1e-12) {
        printf("loglik mismatch %.17g %.17g\n", loglik, direct);
        return 1;
    }
    printf("loglik ok %.17g\n", loglik);
    return 0;
}
