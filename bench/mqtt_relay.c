/* The broker's own relay ceiling for bench/run_tunnel.sh: one publisher and one
 * subscriber through the same TLS listener, with the same message size as the tunnel's
 * chunks, QoS 0 as the tunnel publishes. Prints MB/s from the first publication to the
 * last byte received.
 *
 *   mqtt_relay HOST PORT CAFILE CERT KEY BYTES MSGSIZE
 */
#include <mosquitto.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_ullong received;
static atomic_int subscribed;

static void on_message(struct mosquitto *m, void *u, const struct mosquitto_message *msg) {
  (void)m;
  (void)u;
  atomic_fetch_add(&received, (unsigned long long)msg->payloadlen);
}

static void on_subscribe(struct mosquitto *m, void *u, int mid, int n, const int *q) {
  (void)m;
  (void)u;
  (void)mid;
  (void)n;
  (void)q;
  atomic_store(&subscribed, 1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static struct mosquitto *client(const char *id, char **argv) {
  struct mosquitto *m = mosquitto_new(id, true, NULL);
  if (m == NULL || mosquitto_tls_set(m, argv[3], NULL, argv[4], argv[5], NULL) != MOSQ_ERR_SUCCESS ||
      mosquitto_connect(m, argv[1], atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "mqtt_relay: %s cannot connect\n", id);
    exit(1);
  }
  return m;
}

int main(int argc, char **argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: mqtt_relay HOST PORT CAFILE CERT KEY BYTES MSGSIZE\n");
    return 2;
  }
  const unsigned long long bytes = strtoull(argv[6], NULL, 10);
  const size_t size = (size_t)strtoull(argv[7], NULL, 10);
  mosquitto_lib_init();
  struct mosquitto *sub = client("relay-sub", argv);
  struct mosquitto *pub = client("relay-pub", argv);
  mosquitto_message_callback_set(sub, on_message);
  mosquitto_subscribe_callback_set(sub, on_subscribe);
  mosquitto_loop_start(sub);
  mosquitto_loop_start(pub);
  mosquitto_subscribe(sub, NULL, "relay/bench", 0);
  while (!atomic_load(&subscribed)) usleep(1000);

  char *payload = malloc(size);
  memset(payload, 'x', size);
  const double start = now();
  for (unsigned long long sent = 0; sent < bytes; sent += size) {
    /* The library queues what the socket does not take yet; a bound on that queue keeps
     * the publisher from running ahead of the broker by more than a few messages. */
    while (mosquitto_want_write(pub) && sent - atomic_load(&received) > 64 * size) usleep(50);
    mosquitto_publish(pub, NULL, "relay/bench", (int)size, payload, 0, false);
  }
  const double limit = now() + 120;
  while (atomic_load(&received) < bytes && now() < limit) usleep(200);
  const double took = now() - start;
  if (atomic_load(&received) < bytes) {
    printf("failed %llu of %llu\n", (unsigned long long)atomic_load(&received), bytes);
    return 1;
  }
  printf("%.1f\n", (double)bytes / 1e6 / took);
  mosquitto_disconnect(pub);
  mosquitto_disconnect(sub);
  mosquitto_loop_stop(pub, false);
  mosquitto_loop_stop(sub, false);
  return 0;
}
