// Opens pages in headless Chromium (Debian's /usr/bin/chromium) and reports, as one JSON line, what each page could
// reach from where it was loaded: argv = base URL, user data folder, then the addresses to open (a path is taken
// below the base URL). Each page is expected to set window.probe to a promise of its findings (a page that sets
// none gets {}), to which the requests that failed are added as "failed_requests" and the address the page landed
// on (after any redirect) as "landed"; when it holds a link with the id "next", the link is clicked like a user
// would and the next page's findings are kept under the address + " -> next". The name foreign.test resolves to
// 127.0.0.1, so a page of another loopback port can be opened as a foreign website.
import { chromium } from 'playwright-core';

const [base, userDataDir, ...addresses] = process.argv.slice(2);
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  timeout: 60000,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP foreign.test 127.0.0.1'],
});
const findings = {};
try {
  for (const address of addresses) {
    const page = await context.newPage();
    const failed = [];
    page.on('requestfailed', (request) => failed.push(request.url() + ' ' + request.failure().errorText));
    page.on('response', (response) => {
      if (response.status() >= 400 && !response.url().endsWith('/favicon.ico')) {
        failed.push(response.url() + ' ' + response.status());
      }
    });
    await page.goto(address.startsWith('http') ? address : base + address, { waitUntil: 'load', timeout: 30000 });
    findings[address] = (await page.evaluate(() => window.probe)) ?? {};
    findings[address].failed_requests = failed.splice(0);
    findings[address].landed = page.url();
    if (await page.$('a#next')) {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load', timeout: 30000 }), page.click('a#next')]);
      const next = address + ' -> next';
      findings[next] = (await page.evaluate(() => window.probe)) ?? {};
      findings[next].failed_requests = failed.splice(0);
      findings[next].landed = page.url();
    }
    await page.close();
  }
} finally {
  await context.close();
}
console.log(JSON.stringify(findings));
