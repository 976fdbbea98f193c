/*
 * Reads .quarnel/backend-policy.json from a project and checks that it holds an object under
 * `agents`. For each roster role that object names by role id, it collects the backend, the model
 * and the usable fallbacks under the role's short code. Read, parse and shape failures become an
 * error object instead. model_of chooses the model given the backend text, and fallbacks_of
 * filters the fallback list.
 */
#include "quarnel-core/sources/backend_policy.hpp"

#include <string>
#include <utility>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-core/sources/error.hpp"

namespace quarnel_core::sources::backend_policy {

namespace {

// The model on the agent's own backend decides whenever `models` names that backend, even
// with a value that is not a text; only otherwise does `model` count.
const std::string* model_of(const Json& agent, const std::string* backend) {
  if (const Json* models = quarnel_base::find(agent, "models"); models && models->is_object()) {
    // Without a backend text the lookup uses the empty name, so a `models` entry under "" can
    // still decide.
    if (const Json* entry = quarnel_base::find(*models, backend ? *backend : std::string())) {
      // An entry that is found but is not a text gives nullptr here, and `model` is not consulted.
      return entry->is_string() ? entry->get_ptr<const std::string*>() : nullptr;
    }
  }
  return quarnel_base::get_str(agent, "model");
}

// The usable entries, in order: those with a backend text; a model that is not a text is "".
Json fallbacks_of(const Json& agent) {
  Json out = Json::array();
  const Json* list = quarnel_base::find(agent, "fallbacks");
  if (!list || !list->is_array()) return out;
  for (const Json& item : *list) {
    const std::string* backend = quarnel_base::get_str(item, "backend");
    if (!backend) continue;
    const std::string* model = quarnel_base::get_str(item, "model");
    Json entry = Json::object();
    entry["backend"] = *backend;
    entry["model"] = model ? *model : std::string();
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Json load(const std::filesystem::path& project_dir) {
  auto text = quarnel_base::read_text_file_or_reason(project_dir / ".quarnel" / "backend-policy.json",
                                                     MAX_FILE_BYTES);
  if (!text) return error_object("read: " + text.error());
  auto doc = quarnel_base::parse_json_or_error(*text);
  if (!doc) return error_object("parse: " + doc.error());
  const Json* agents = quarnel_base::find(*doc, "agents");
  if (!agents || !agents->is_object()) return error_object("missing agents block");

  Json backends = Json::object(), models = Json::object(), fallbacks = Json::object();
  // Walking the roster rather than the agents block means only role ids are read; older names and
  // short codes used as keys in the file are ignored.
  for (const auto& role : roster::ROSTER) {
    const Json* agent = quarnel_base::find(*agents, role.id);
    if (!agent || !agent->is_object()) continue;
    const auto code = roster::map_short(role.id);
    // Every roster id has a short code in the shown tables, so this check only matters if the
    // tables stop matching.
    if (!code) continue;
    const std::string key(*code);
    const std::string* backend = quarnel_base::get_str(*agent, "backend");
    if (backend) backends[key] = *backend;
    if (const std::string* model = model_of(*agent, backend)) models[key] = *model;
    if (Json list = fallbacks_of(*agent); !list.empty()) fallbacks[key] = std::move(list);
  }
  Json out = Json::object();
  out["agent_backends"] = std::move(backends);
  out["agent_models"] = std::move(models);
  out["agent_fallbacks"] = std::move(fallbacks);
  return out;
}

}  // namespace quarnel_core::sources::backend_policy
