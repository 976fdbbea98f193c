#include "desk/src/app_config.hpp"

// The publisher supplies the update server, the minisign key and the download site as build
// settings; until a real key is set, the updater refuses every update.
#if !defined(QUARNEL_UPDATER_ENDPOINT) || !defined(QUARNEL_UPDATER_PUBKEY) || \
    !defined(QUARNEL_DOWNLOAD_SITE) || !defined(QUARNEL_VERSION)
#error "the build defines the updater's settings"
#endif

namespace quarnel_desk::app_config {

shell::AppConfig generate_context() {
  shell::AppConfig config;
  config.product_name = "Tessaline";
  config.version = QUARNEL_VERSION;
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
  config.download_site = QUARNEL_DOWNLOAD_SITE;
#ifdef QUARNEL_DEV_SERVER
  config.dev_server = true;
#endif
  config.dev_url = "http://127.0.0.1:1420";
  return config;
}

}  // namespace quarnel_desk::app_config
