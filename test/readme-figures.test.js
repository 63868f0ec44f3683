'use strict';
// Every figure the README quotes from the benchmark lies within the ranges
// that bench/RESULTS.md holds (each a min-max over the runs of
// `npm run bench -- --runs N --memory --results`), and every word it says of
// a comparison held in every run. So that the figures can be found, the
// README writes them in one shape, in its Performance and Memory sections:
//
//   - **4 KiB and 64 KiB, against `fs.promises.readFile`**: faster in
//     Node.js 20 to 24 (1.9x to 12x) and Deno (1.7x to 3.8x); on a par in
//     Node.js 26 (0.46x to 1.65x); slower in Bun (0.43x to 0.55x).
//   - **One read of 200 MiB, `read`**: in every line, a peak of 2.0x to 2.1x
//     the file and a stall of 236 to 367 ms.
//
// The bold lead names the case: sizes (both modes, or "in bursts" / "in
// closed loops") and the peer, or one of the memory cases and the contender.
// Clauses are split by ";". A figure ("A to B" or "A", with x, ms, s or MiB)
// belongs to the lines named since the figure before it in its clause
// (Node.js 20 to 24, Node.js 22 and 26, Bun, Deno, every line, every Node.js
// line), or to the lines of that figure where it names none. A figure
// written with d decimals lies within a range whose ends, rounded to d
// decimals, hold it. In the speed items, "faster" means above 1.00x in every
// run of every case the figure covers, "slower" below, "on a par" that the
// runs of each of those cases saw 1.00x between their ends. Outside these two sections the README quotes no
// ratio and no time at all.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const results = fs.readFileSync(path.join(root, 'bench', 'RESULTS.md'), 'utf8');

const NUMBER = String.raw`\d[\d,]*(?:\.\d+)?`;
const FIGURE = new RegExp(String.raw`(${NUMBER})(?: ?(x|ms|s|MiB))?(?: to (${NUMBER}))? ?(x|ms|s|MiB)\b`, 'g');
const LINE = /Node\.js (\d+(?:(?:, | and | to )\d+)*)|every Node\.js line|every line|\bBun\b|\bDeno\b/g;

const num = (text) => Number(text.replace(/,/g, ''));
const decimals = (text) => (text.split('.')[1] || '').length;

// "1.02x", "0.86-1.30x", "407-420 MiB", "236.3-366.6 ms" as [low, high];
// a ratio beside it in parentheses is not part of it.
function parseRange(cell) {
  const m = /^(\d+(?:\.\d+)?)(?:-(\d+(?:\.\d+)?))?(x| ms| MiB)/.exec(cell.trim());
  assert.ok(m, `RESULTS.md: no range in "${cell}"`);
  return [Number(m[1]), Number(m[2] ?? m[1])];
}

const lineId = (name) => {
  const m = /^(Node|Bun|Deno) (\d+)/.exec(name);
  assert.ok(m, `RESULTS.md: a line named "${name}"`);
  return m[1] === 'Node' ? `node${m[2]}` : m[1].toLowerCase();
};

// The rows of the Markdown table under `heading` in RESULTS.md, as arrays of cells.
function table(heading) {
  const at = results.indexOf(`\n### ${heading}`);
  assert.ok(at >= 0, `RESULTS.md has no "### ${heading}"`);
  const rows = results.slice(at).split('\n').slice(2);
  const start = rows.findIndex((row) => row.startsWith('|'));
  const body = [];
  for (const row of rows.slice(start)) {
    if (!row.startsWith('|')) break;
    body.push(row.split('|').slice(1, -1).map((cell) => cell.trim()));
  }
  return { header: body[0], rows: body.slice(2) };
}

// What RESULTS.md holds: its number of runs, and every range by key.
function resultRanges() {
  const runs = /^# Benchmark: (\d+) runs?$/m.exec(results);
  assert.ok(runs, 'RESULTS.md names its number of runs in its title');
  const ranges = new Map();
  const summary = table('Summary: read() against fs.promises.readFile / against the hand-written guard');
  const lines = summary.header.slice(1).map(lineId);
  for (const [name, ...cells] of summary.rows) {
    cells.forEach((cell, i) => {
      const [fsCell, guardCell] = cell.split(' / ');
      ranges.set(`speed|${name}|${lines[i]}|fs.promises.readFile`, parseRange(fsCell));
      ranges.set(`speed|${name}|${lines[i]}|hand-written guard`, parseRange(guardCell));
    });
  }
  const one = table('One read of 200 MiB in a fresh process');
  for (const [line, contender, ...cells] of one.rows) {
    one.header.slice(2).forEach((column, i) => ranges.set(`one|${lineId(line)}|${contender}|${column}`, parseRange(cells[i])));
  }
  const many = table('1,000 reads of 3 MB started at once, each in a fresh process');
  for (const [line, contender, ...cells] of many.rows) {
    many.header.slice(2).forEach((column, i) => ranges.set(`many|${lineId(line)}|${contender}|${column}`, parseRange(cells[i])));
  }
  return { runs: Number(runs[1]), ranges, lines, cases: summary.rows.map(([name]) => name) };
}

function section(title) {
  const at = readme.indexOf(`\n## ${title}\n`);
  assert.ok(at >= 0, `the README has no "## ${title}"`);
  const rest = readme.slice(at + 1);
  const end = rest.indexOf('\n## ');
  return end < 0 ? rest : rest.slice(0, end);
}

const withoutCode = (markdown) => markdown.replace(/^```[^]*?^```$/gm, '');

// The list items of `markdown` whose lead is bold: [lead, body].
function items(markdown) {
  return [...withoutCode(markdown).matchAll(/^- \*\*(.+?)\*\*:?([^]*?)(?=^- |^\s*$)/gm)]
    .map(([, lead, body]) => [lead, body.replace(/\s+/g, ' ').trim()]);
}

// The lines a mention names, as RESULTS.md's ids.
function mentioned(match, lines) {
  if (match[0] === 'every line') return lines;
  if (match[0] === 'every Node.js line') return lines.filter((l) => l.startsWith('node'));
  if (match[0] === 'Bun' || match[0] === 'Deno') return [match[0].toLowerCase()];
  const majors = lines.filter((l) => l.startsWith('node')).map((l) => Number(l.slice(4)));
  return match[1].replace(/ and /g, ', ').split(', ').flatMap((part) => {
    const span = /^(\d+) to (\d+)$/.exec(part);
    const named = span ? majors.filter((m) => m >= Number(span[1]) && m <= Number(span[2])) : [Number(part)];
    for (const major of named) assert.ok(majors.includes(major), `Node.js ${major} is no line of RESULTS.md`);
    return named.map((major) => `node${major}`);
  });
}

// Each figure of `body`, with the lines it belongs to and its clause's text.
function figures(body, lines) {
  const out = [];
  for (const clause of body.split(';')) {
    let from = 0;
    let current = null;
    for (const figure of clause.matchAll(FIGURE)) {
      const named = [...clause.slice(from, figure.index).matchAll(LINE)].flatMap((m) => mentioned(m, lines));
      if (named.length > 0) current = [...new Set(named)];
      assert.ok(current, `"${figure[0]}" names no line before it: ${clause}`);
      const unit = figure[4];
      const scale = unit === 's' ? 1000 : 1;
      const values = [figure[1], figure[3]].filter(Boolean)
        .map((text) => ({ text, value: num(text) * scale, digits: unit === 's' ? decimals(text) - 3 : decimals(text) }));
      out.push({ text: figure[0], unit: unit === 's' ? 'ms' : unit, values, lines: current, clause });
      from = figure.index + figure[0].length;
    }
  }
  return out;
}

const round = (value, digits) => (digits > 0 ? Number(value.toFixed(digits)) : Math.round(value * 10 ** digits) / 10 ** digits);

// The figure must lie within the union of the ranges of `keys`.
function assertWithin(figure, keys, ranges, where) {
  const found = keys.map((key) => {
    assert.ok(ranges.has(key), `${where}: RESULTS.md has no range for ${key}`);
    return ranges.get(key);
  });
  const low = Math.min(...found.map((r) => r[0]));
  const high = Math.max(...found.map((r) => r[1]));
  for (const { text, value, digits } of figure.values) {
    assert.ok(round(low, digits) <= value && value <= round(high, digits),
      `${where}: ${text} in "${figure.text}" lies outside ${low} to ${high}, what RESULTS.md holds for ${keys.join(', ')}`);
  }
  return found;
}

const SIZE = /(\d+) (KiB|MiB)/g;
const PEERS = { '`fs.promises.readFile`': 'fs.promises.readFile', 'the hand-written guard': 'hand-written guard' };

function checkSpeed(lead, body, held) {
  const m = /^(.+?)(?: in (bursts|closed loops))?, against (.+)$/.exec(lead);
  assert.ok(m && PEERS[m[3]], `Performance: "${lead}" does not name sizes and a peer`);
  const sizes = [...m[1].matchAll(SIZE)].map((s) => s[0]);
  assert.ok(sizes.length > 0, `Performance: "${lead}" names no size`);
  const modes = m[2] ? [m[2] === 'bursts' ? 'bursts' : 'loop'] : ['bursts', 'loop'];
  const cases = held.cases.filter((name) => sizes.some((size) => name.startsWith(`${size} `)) &&
    modes.some((mode) => name.includes(` ${mode} `)));
  assert.strictEqual(cases.length, sizes.length * modes.length, `Performance: "${lead}": cases ${cases}`);
  const found = figures(body, held.lines);
  assert.ok(found.length > 0, `Performance: "${lead}" quotes no figure`);
  for (const figure of found) {
    assert.strictEqual(figure.unit, 'x', `Performance: "${figure.text}" is not a ratio`);
    const keys = cases.flatMap((name) => figure.lines.map((line) => `speed|${name}|${line}|${PEERS[m[3]]}`));
    const where = `Performance, ${lead}`;
    const ranges = assertWithin(figure, keys, held.ranges, where);
    const word = /\b(faster|slower|on a par)\b/.exec(figure.clause);
    assert.ok(word, `${where}: "${figure.clause}" says neither faster, slower nor on a par`);
    if (word[1] === 'faster') assert.ok(ranges.every((r) => r[0] > 1), `${where}: not faster in every run: ${figure.clause}`);
    if (word[1] === 'slower') assert.ok(ranges.every((r) => r[1] < 1), `${where}: not slower in every run: ${figure.clause}`);
    if (word[1] === 'on a par') {
      assert.ok(ranges.every((r) => r[0] <= 1 && r[1] >= 1), `${where}: one side only: ${figure.clause}`);
    }
  }
  return found.length;
}

// The memory cases the README may quote, and which column each unit names.
const MEMORY_CASES = [
  [/^One read of 200 MiB$/, 'one', { MiB: 'peak RSS above baseline', x: 'x file size', ms: 'longest event-loop stall' }],
  [/^1,000 reads of 3 MB left to settle$/, 'many', { ms: 'settled: time', MiB: 'settled: peak' }],
  [/^1,000 reads of 3 MB cut short by `process\.exit\(\)`$/, 'many',
    { ms: 'process.exit(): time to end', MiB: 'process.exit(): peak' }],
];
const CONTENDERS = { '`read`': 'read', '`read` 16 at a time': 'read, 16 at a time',
  '`fs.promises.readFile`': 'fs.promises.readFile' };

function checkMemory(lead, body, held) {
  const m = /^(.+), (`read`(?: 16 at a time)?|`fs\.promises\.readFile`)$/.exec(lead);
  const known = m && MEMORY_CASES.find(([pattern]) => pattern.test(m[1]));
  assert.ok(known, `Memory: "${lead}" names no case and contender that RESULTS.md measures`);
  const [, table, columns] = known;
  const found = figures(body, held.lines);
  assert.ok(found.length > 0, `Memory: "${lead}" quotes no figure`);
  for (const figure of found) {
    const column = columns[figure.unit];
    assert.ok(column, `Memory, ${lead}: "${figure.text}": no figure in ${figure.unit} is measured there`);
    assertWithin(figure, figure.lines.map((line) => `${table}|${line}|${CONTENDERS[m[2]]}|${column}`),
      held.ranges, `Memory, ${lead}`);
  }
  return found.length;
}

test('every figure the README quotes from the bench lies within the ranges of bench/RESULTS.md', () => {
  const held = resultRanges();
  const performance = section('Performance');
  const memory = section('Memory');
  const says = /\b(\d+) runs\b/.exec(withoutCode(performance));
  assert.ok(says, 'Performance says over how many runs its figures held');
  assert.strictEqual(Number(says[1]), held.runs, 'Performance names the runs of RESULTS.md');
  let checked = 0;
  for (const [text, check] of [[performance, checkSpeed], [memory, checkMemory]]) {
    const all = items(text);
    for (const [lead, body] of all) checked += check(lead, body, held);
    // No figure outside the items, where this test would not see it: sizes
    // (200 MiB) and 1.00x, the line between faster and slower, are none.
    const rest = withoutCode(text).replace(/^- \*\*[^]*?(?=^- |^\s*$)/gm, '');
    assert.deepStrictEqual([...rest.matchAll(FIGURE)].map((f) => f[0]).filter((f) => !/^(\d+ MiB|1\.00x)$/.test(f)),
      [], 'figures outside a list item with a bold lead');
  }
  assert.ok(checked > 0);
});

test('outside Performance and Memory the README quotes no ratio or time of its own', () => {
  const rest = withoutCode(readme.replace(section('Performance'), '').replace(section('Memory'), ''));
  assert.deepStrictEqual([...rest.matchAll(/\b\d+(?:\.\d+)?(?: to \d+(?:\.\d+)?)? ?(?:x|ms)\b/g)].map((m) => m[0]), []);
});
