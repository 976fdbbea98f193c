// The update offered at start: ask the updater once, offer what it finds, install on consent.
import { PRODUCT_DOWNLOAD_SITE } from './config';
import { isObject, trimmedText } from './lib/json';
import { checkUpdate, downloadAndInstall, errorText, message, relaunch, type UpdateOffer } from './shell';

const PRODUCT = 'Tessaline';
const INSTALL = 'Install and restart';
const DECLINE = 'Not now';

export interface UpdateServices {
  checkUpdate: typeof checkUpdate;
  downloadAndInstall: typeof downloadAndInstall;
  message: typeof message;
  relaunch: typeof relaunch;
}

const shellServices: UpdateServices = { checkUpdate, downloadAndInstall, message, relaunch };

export function offerText(offer: UpdateOffer): string {
  const notes = trimmedText(offer.body);
  return (
    `${PRODUCT} ${offer.version} is available (you have ${offer.currentVersion}).\n\n` +
    (notes !== null ? `${notes}\n\n` : '') +
    `Install it now? ${PRODUCT} will restart to finish.`
  );
}

export function failureText(error: unknown): string {
  return (
    'The update could not be installed.\n\n' +
    `${errorText(error)}\n\n` +
    `You can try again next time you open ${PRODUCT}, or download the latest version from ${PRODUCT_DOWNLOAD_SITE}.`
  );
}

async function offerAndInstall(services: UpdateServices): Promise<void> {
  let offer: UpdateOffer | null;
  try {
    offer = await services.checkUpdate();
  } catch (error) {
    console.warn('[updater] update check skipped:', error);
    return;
  }
  if (!isObject(offer)) return;

  const answer = await services.message(offerText(offer), {
    title: 'Update available',
    kind: 'info',
    buttons: [INSTALL, DECLINE],
  });
  if (answer !== INSTALL) return;

  try {
    await services.downloadAndInstall();
    await services.relaunch();
  } catch (error) {
    console.error('[updater] install failed:', error);
    await services.message(failureText(error), { title: 'Update failed', kind: 'error' });
  }
}

// Runs beside the rest of the interface and never rejects: a failed check stays silent apart
// from the console, a failed installation is reported, and the application goes on either way.
export async function runStartupUpdateCheck(services: UpdateServices = shellServices): Promise<void> {
  try {
    await offerAndInstall(services);
  } catch (error) {
    console.error('[updater] dialog failed:', error);
  }
}
