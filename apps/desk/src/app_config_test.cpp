/*
 * Checks the compiled-in configuration: the single main window's identity and sizes, HTTPS
 * addresses for the update manifest and download site, and a loopback dev server address that
 * stays off unless the build enables it.
 */
#include "desk/src/app_config.hpp"

#include <gtest/gtest.h>

namespace quarnel_desk::app_config {
namespace {

TEST(AppConfig, OneMainWindowThatOpensAtItsSizeAboveItsMinimum) {
  auto config = generate_context();
  EXPECT_EQ(config.product_name, "Tessaline");
  // The version comes from the build setting, so this expects the build to define 0.1.1.
  EXPECT_EQ(config.version, "0.1.1");
  EXPECT_EQ(config.identifier, "com.quarnel.desk");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tessaline");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 820));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(960, 640));
}

TEST(AppConfig, UpdaterAsksOneHttpsManifestAndDevServerIsLoopbackOnly) {
  auto config = generate_context();
  EXPECT_TRUE(config.updater_endpoint.starts_with("https://"));
  EXPECT_TRUE(config.updater_endpoint.ends_with("/updates/latest.json"));
  EXPECT_TRUE(config.download_site.starts_with("https://"));
  EXPECT_EQ(config.dev_url, "http://127.0.0.1:1420");
#ifndef QUARNEL_DEV_SERVER
  EXPECT_FALSE(config.dev_server);
#endif
}

}  // namespace
}  // namespace quarnel_desk::app_config
