// qum-report's page in a real browser: headless Chromium with networking off
// opens the demo's page (and a sweep's, and one of 51 pure types, whose
// charts draw the first 50), every chart draws, the drawn SVG
// matches the data (the heat map has K x sum(L_j) cells, the histogram K
// series of its bins, the convergence plot a point for the start and for
// every outer iteration, and one for every line whose step was undone, each
// kind in the legend),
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

// The texts of the convergence chart's legend.
const TRACE_LEGEND = `[...document.querySelectorAll('#convergence svg g[class*="role-legend"] text')].map((t) => t.textContent)`;

// The convergence plot against the run's JSON: one point per entry of its
// convergence trace in the upper panel, those below the last value in the
// lower one, one line in each, and every kind of point in the legend.
async function checkConvergence(page, marks, meta) {
  const points = meta.convergence;
  assert.equal(points.length, meta.fit.outer_iterations + 1 + meta.fit.undone_lines);
  assert.deepEqual(marks.trace_points_marks, [points.length]);
  assert.deepEqual(marks.trace_gap_points_marks, [points.filter((p) => p.below_last > 0).length]);
  assert.deepEqual(marks.trace_line_marks, [1]);
  assert.deepEqual(marks.trace_gap_line_marks, [1]);
  const legend = await page.evaluate(TRACE_LEGEND);
  for (const kind of new Set(points.map((p) => p.kind))) assert.ok(legend.includes(kind), `${kind} in ${legend}`);
  return legend;
}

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
  const k = meta.pure_types.length;
  const levels = meta.variables.filter((v) => v.role === 'internal').reduce((n, v) => n + v.levels.length, 0);
  const marked = meta.pure_types.flatMap((t) => t.profile.flatMap((v) => v.levels)).filter((l) => l.marked).length;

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
    const legend = await checkConvergence(page, marks, meta);
    // The fixed-point fit undoes probability iterations near its end.
    assert.ok(meta.fit.undone_lines > 0);
    assert.ok(legend.includes('undone (its step put back)'), legend);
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

test('an accelerated EM fit shows its SQUAREM steps', async () => {
  const folder = surveyRun('accelerated', (text) => text + 'EM;\nACCELERATE;\nTOLERANCE 1e-10;\n');
  const meta = JSON.parse(readFileSync(join(folder, 'survey.json'), 'utf8'));
  assert.ok(meta.fit.squarem_steps_gained > 0);
  const browser = await launch(args.chromium);
  try {
    const { page, marks } = await drawnPage(browser, join(folder, 'survey.html'));
    const legend = await checkConvergence(page, marks, meta);
    assert.ok(legend.includes('SQUAREM step gained'), legend);
    assertQuiet(page);
    const height = await page.evaluate('document.documentElement.scrollHeight');
    await page.resize(1200, height);
    writeFileSync(join(work, 'accelerated.png'), await page.screenshot());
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
  const fitted = 'Morvath 1974,Morvath 1974,none,1e-05,500';
  writeFileSync(join(folder, 'starts.csv'), 'k,start,seed,log_likelihood,outer_iterations,status,reason,seconds,folder,' +
    'marginal_log_likelihood,marginal_standard_error,marginal_bic,type_difference,score_update,probability_update,' +
    'acceleration,tolerance,iteration_limit\n' +
    `3,1,1,${ll.toFixed(4)},23,converged,,0.1,k3/s01,${m.log_likelihood.toFixed(4)},0.0000,${m.bic.toFixed(4)},` +
    `0.0000,${fitted}\n`);
  writeFileSync(join(folder, 'summary.csv'), 'k,records,cells,best_log_likelihood,best_start,starts_within_0.01,' +
    'starts_finished,parameters,marginal_log_likelihood,marginal_standard_error,alpha,marginal_aic,marginal_bic,' +
    'replicated,chosen,largest_type_difference,starts_replicating,score_update,probability_update,acceleration,' +
    'tolerance,iteration_limit\n' +
    `3,400,362,${ll.toFixed(4)},1,1,1,${m.parameters},${m.log_likelihood.toFixed(4)},0.0000,` +
    `${m.alpha.map((a) => a.toFixed(4)).join(' ')},${m.aic.toFixed(4)},${m.bic.toFixed(4)},not replicated,yes,,1,` +
    `${fitted}\n`);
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
