// qum-report's page in a real browser: headless Chromium with networking off
// opens the demo's page (and a sweep's, and one of 51 pure types, whose
// charts draw the first 50), every chart draws, the drawn SVG
// matches the data (the heat map has K x sum(L_j) cells, the histogram K
// series of its bins, the trace one point per iteration line of the log),
// the console shows no error and nothing but the file itself is requested.
// A screenshot of the demo's page is saved in the work folder.
//
// node browser_test.mjs --qum QUM --report QUM_REPORT --source SRC --chromium CHROMIUM --work DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { parseArgs } from 'node:util';
import { launch } from './cdp.mjs';

const { values: args } = parseArgs({
  options: Object.fromEntries(['qum', 'report', 'source', 'chromium', 'work'].map((o) => [o, { type: 'string' }])),
});
const work = resolve(args.work);

// The shipped survey, its control file changed by `change`, fitted by qum,
// then reported, in work/<name>.
function surveyRun(name, change = (text) => text) {
  const folder = join(work, name);
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  for (const f of ['survey.ctl', 'survey.dat', 'survey_start.lam']) copyFileSync(join(args.source, 'examples', f), join(folder, f));
  const control = join(folder, 'survey.ctl');
  writeFileSync(control, change(readFileSync(control, 'latin1')), 'latin1');
  execFileSync(resolve(args.qum), ['survey.ctl'], { cwd: folder });
  execFileSync(resolve(args.report), ['survey.ctl'], { cwd: folder });
  return folder;
}

// The demo: the shipped survey as it is.
const demoRun = () => surveyRun('demo');

// Number of drawn items of each named mark, per group of that name.
const MARK_COUNTS = `(() => {
  const counts = {};
  for (const g of document.querySelectorAll('svg g[class*="role-mark"]')) {
    const name = [...g.classList].find((c) => c.endsWith('_marks'));
    if (name) (counts[name] = counts[name] || []).push(g.children.length);
  }
  return counts;
})()`;

async function drawnPage(browser, file) {
  const page = await browser.openPage('file://' + file, 1200, 900);
  const charts = await page.evaluate('window.qumReportDrawn');
  const drawn = await page.evaluate(`[...document.querySelectorAll('div.chart')].filter((d) => d.querySelector('svg')).length`);
  assert.equal(drawn, charts, 'charts with an SVG');
  return { page, charts, marks: await page.evaluate(MARK_COUNTS) };
}

function assertQuiet(page) {
  const noisy = page.console.filter((m) => ['error', 'warning', 'assert'].includes(m.type));
  assert.deepEqual(noisy, [], 'console messages');
  assert.deepEqual(page.exceptions.map((e) => e.exception?.description ?? e.text), [], 'uncaught exceptions');
  assert.ok(page.requests.every((url) => url.startsWith('file://')), `requests: ${page.requests}`);
}

test('the demo page draws every chart from its data', async () => {
  const folder = demoRun();
  const meta = JSON.parse(readFileSync(join(folder, 'survey.json'), 'utf8'));
  const log = readFileSync(join(folder, 'survey.log'), 'latin1');
  const k = meta.pure_types.length;
  const levels = meta.variables.filter((v) => v.role === 'internal').reduce((n, v) => n + v.levels.length, 0);
  const marked = meta.pure_types.flatMap((t) => t.profile.flatMap((v) => v.levels)).filter((l) => l.marked).length;
  const iterationLines = log.split('\r\n').filter((line) => /^ +fit_[GP]_[01] +\d+\.\d{3} /.test(line)).length;
  assert.ok(iterationLines > 10);

  const browser = await launch(args.chromium);
  try {
    const { page, charts, marks } = await drawnPage(browser, join(folder, 'survey.html'));
    assert.equal(charts, 4);
    assert.deepEqual(marks.heatmap_cells_marks, [k * levels]);
    assert.deepEqual(marks.heatmap_marks_marks, [marked]);
    assert.deepEqual(marks.marginal_bars_marks, [levels]);
    assert.deepEqual(marks.histogram_bars_child_marks, Array(k).fill(20));
    assert.deepEqual(marks.membership_mean_marks, [k]);
    assert.deepEqual(marks.membership_dominant_marks, [k]);
    assert.deepEqual(marks.trace_points_marks, [iterationLines]);
    assert.equal(marks.trace_line_marks.length, new Set(meta.iterations.map((i) => i.update)).size);
    assertQuiet(page);
    // The libraries in the page are the pinned ones.
    const pinned = JSON.parse(readFileSync(join(args.source, 'src', 'report', 'package.json'), 'utf8')).dependencies;
    assert.deepEqual(await page.evaluate('[vega.version, vegaLite.version, vegaEmbed.version]'),
      [pinned.vega, pinned['vega-lite'], pinned['vega-embed']]);
    const height = await page.evaluate('document.documentElement.scrollHeight');
    await page.resize(1200, height);
    writeFileSync(join(work, 'report.png'), await page.screenshot());
  } finally {
    await browser.close();
  }
});

test('a fit of 51 pure types draws the first 50 and says so', async () => {
  // Two items keep the fit and its marginal likelihood quick.
  const folder = surveyRun('types51', (text) => text.replace('INTERNAL Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8;', 'INTERNAL Q1 Q2;')
    .replace('PROFILES 3;', 'PROFILES 51;').replace('INLAMBDA survey_start.lam;', 'INLAMBDA RANDOM;\nSEED 3;'));
  const meta = JSON.parse(readFileSync(join(folder, 'survey.json'), 'utf8'));
  assert.equal(meta.pure_types.length, 51);
  const levels = meta.variables.filter((v) => v.role === 'internal').reduce((n, v) => n + v.levels.length, 0);
  const browser = await launch(args.chromium);
  try {
    const { page, charts, marks } = await drawnPage(browser, join(folder, 'survey.html'));
    assert.equal(charts, 4);
    assert.deepEqual(marks.heatmap_cells_marks, [50 * levels]);
    assert.deepEqual(marks.histogram_bars_child_marks, Array(50).fill(20));
    assert.deepEqual(marks.membership_mean_marks, [50]);
    assert.deepEqual(marks.membership_dominant_marks, [50]);
    const warnings = await page.evaluate(`[...document.querySelectorAll('p.warning')].map((p) => p.textContent)`);
    assert.ok(warnings.includes('K = 51: the charts below show pure types 1 to 50 (by mean score) only; every pure ' +
      'type is in the CSV and JSON files.'), warnings.join('\n'));
    assertQuiet(page);
  } finally {
    await browser.close();
  }
});

test('a sweep page draws the K comparison and the best fit of each K', async () => {
  const folder = join(work, 'sweep');
  rmSync(folder, { recursive: true, force: true });
  const study = demoRun();
  // A sweep folder of one K with one start: the demo run itself.
  mkdirSync(join(folder, 'k3', 's01'), { recursive: true });
  for (const f of ['survey.ctl', 'survey.dat', 'survey_start.lam', 'survey.log', 'survey.cel', 'survey.gam', 'survey.lam'])
    copyFileSync(join(study, f), join(folder, 'k3', 's01', f));
  const run = JSON.parse(readFileSync(join(study, 'survey.json'), 'utf8'));
  const ll = run.fit.final_log_likelihood, m = run.marginal;
  writeFileSync(join(folder, 'starts.csv'), 'k,start,seed,log_likelihood,outer_iterations,status,reason,seconds,folder,' +
    'marginal_log_likelihood,marginal_standard_error,marginal_bic\n' +
    `3,1,1,${ll.toFixed(4)},23,converged,,0.1,k3/s01,${m.log_likelihood.toFixed(4)},0.0000,${m.bic.toFixed(4)}\n`);
  writeFileSync(join(folder, 'summary.csv'), 'k,records,cells,best_log_likelihood,best_start,starts_within_0.01,' +
    'starts_finished,parameters,marginal_log_likelihood,marginal_standard_error,alpha,marginal_aic,marginal_bic,' +
    'replicated,chosen\n' +
    `3,400,362,${ll.toFixed(4)},1,1,1,${m.parameters},${m.log_likelihood.toFixed(4)},0.0000,` +
    `${m.alpha.map((a) => a.toFixed(4)).join(' ')},${m.aic.toFixed(4)},${m.bic.toFixed(4)},not replicated,yes\n`);
  execFileSync(resolve(args.report), [folder]);
  const browser = await launch(args.chromium);
  try {
    const { page, charts, marks } = await drawnPage(browser, join(folder, 'survey.html'));
    assert.equal(charts, 5);
    assert.deepEqual(marks.sweep_ll_points_marks, [1]);
    assert.deepEqual(marks.sweep_bic_points_marks, [1]);
    assert.deepEqual(marks.histogram_bars_child_marks, Array(3).fill(20));
    assertQuiet(page);
  } finally {
    await browser.close();
  }
});
