// Publishing settings the page needs, handed over by the build (vite.config.ts).
declare const __QUARNEL_DOWNLOAD_SITE__: string;

export const PRODUCT_DOWNLOAD_SITE: string = __QUARNEL_DOWNLOAD_SITE__;
