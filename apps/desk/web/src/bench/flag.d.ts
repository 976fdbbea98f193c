// True only in the benchmark build of the page (vite.config.ts); false everywhere else, so the
// code behind it is dropped from the shipped page.
declare const __QUARNEL_BENCH__: boolean;
