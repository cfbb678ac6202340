/* zrb_sim.h: hooks of the simulated connection manager that the real libzrb does not
 * have. Tests and the demo use them to act as the connection manager would on its own.
 *
 * Thread safety: as zrb.h; callable from any thread and process.
 */
#ifndef ORVEL_PLATFORM_LIBZRB_ZRB_SIM_H_
#define ORVEL_PLATFORM_LIBZRB_ZRB_SIM_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Queues a property change of an interface, as the manager announces one; listeners
 * started before it receive it. 0 on success, else a libzrb error code. */
int zrbsim_push_property_event(const char* iface, const char* property, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* ORVEL_PLATFORM_LIBZRB_ZRB_SIM_H_ */
