/*
 * Picks the coroutine that serves each action and binds the configuration to it by pointer, so a
 * handler holds no copy.
 */
#include "service/handlers.h"

#include "service/health_handler.h"

namespace ferrobin {

Handler handlerOf(Action action, const Config& config) {
  const Config* c = &config;
  switch (action) {
    case Action::kUpload:
      return [c](Exchange& ex) { return handleUpload(ex, *c); };
    case Action::kComplete:
      return [c](Exchange& ex) { return handleComplete(ex, *c); };
    case Action::kDelete:
      return [c](Exchange& ex) { return handleDelete(ex, *c); };
    case Action::kAbort:
      return [c](Exchange& ex) { return handleAbort(ex, *c); };
    case Action::kParts:
      return [c](Exchange& ex) { return handleParts(ex, *c); };
    case Action::kHealth:
      break;
  }
  // Reached by kHealth, whose handler needs no configuration and so is returned without a lambda.
  return handleHealth;
}

}  // namespace ferrobin
