// Publishing settings the page needs. The download site sits beside the update server's
// address, which the native application configuration carries (QUARNEL_UPDATER_ENDPOINT in
// apps/desk/CMakeLists.txt); whoever publishes the application sets both together.
export const PRODUCT_DOWNLOAD_SITE = 'https://updates.quarnel.invalid/download';
