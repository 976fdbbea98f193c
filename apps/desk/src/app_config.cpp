#include "desk/src/app_config.hpp"

// The publisher supplies the update server and the minisign key when building; an empty key
// means no update can ever be accepted.
#ifndef QUARNEL_UPDATER_ENDPOINT
#define QUARNEL_UPDATER_ENDPOINT "https://updates.quarnel.invalid/updates/latest.json"
#endif
#ifndef QUARNEL_UPDATER_PUBKEY
#define QUARNEL_UPDATER_PUBKEY ""
#endif

namespace quarnel_desk::app_config {

shell::AppConfig generate_context() {
  shell::AppConfig config;
  config.product_name = "Tessaline";
  config.version = "0.1.1";
  config.identifier = "com.quarnel.desk";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Tessaline";
  main.url = "index.html";
  main.width = 1280;
  main.height = 820;
  main.min_width = 960;
  main.min_height = 640;
  config.windows.push_back(main);
  config.updater_endpoint = QUARNEL_UPDATER_ENDPOINT;
  config.updater_pubkey = QUARNEL_UPDATER_PUBKEY;
#ifdef QUARNEL_DEV_SERVER
  config.dev_server = true;
#endif
  config.dev_url = "http://127.0.0.1:1420";
  return config;
}

}  // namespace quarnel_desk::app_config
