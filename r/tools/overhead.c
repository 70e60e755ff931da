/* Direct C timing of getl_ at N = 3, T = 1e5 for comparison with the R path
 * (overhead.R): loads the package's tavrel.so as R does (dlopen, dlsym by
 * name) and calls getl_ on the same shape; with a third argument it also
 * forms sum(log(scale)), the work hmm_loglik() adds.
 *   ./overhead <path/to/tavrel.so> <repetitions> [log]  */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <time.h>
#include <math.h>
typedef void (*getl_t)(const double*, const void*, const double*, const double*,
                       const int32_t*, const int32_t*, double*, double*, double*);
int main(int argc, char** argv) {
  void* h = dlopen(argv[1], RTLD_NOW);
  getl_t f = (getl_t)dlsym(h, "getl_");
  int32_t n = 3, t = 100000;
  double* dens = malloc(sizeof(double) * n * t);
  srand(1);
  for (int i = 0; i < n * t; ++i) dens[i] = 0.01 + rand() / (double)RAND_MAX;
  double tpm[9] = {0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8}, delta[3] = {1/3., 1/3., 1/3.};
  double phi[3], work[3];
  double* scale = malloc(sizeof(double) * t);
  int reps = atoi(argv[2]);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  double ll = 0;
  for (int r = 0; r < reps; ++r) { f(dens, NULL, tpm, delta, &n, &t, phi, work, scale); if (argc > 3) { double s = 0; for (int i = 0; i < t; ++i) s += log(scale[i]); ll += s; } }
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("C direct%s: %.3f ms per call (%g)\n", argc > 3 ? " + log-sum" : "", ((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6) / reps, ll);
  return 0;
}
