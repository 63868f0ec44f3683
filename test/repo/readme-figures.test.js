'use strict';
// Every figure the README quotes from the benchmark lies within the ranges
// that bench/RESULTS.md holds (each a min-max over the runs of
// `npm run bench -- --runs N --memory --results`), and every word it says of
// a comparison held in every run. So that the figures can be found, the
// README writes them in one table in each of its Performance and Memory
// sections:
//
//   | size | against | Node.js 20 to 24 | Node.js 26 | Bun | Deno |
//   |---|---|---|---|---|---|
//   | 4 KiB | `fs.promises.readFile` | faster, 7.3x to 19x | slower in bursts, 0.51x to 0.97x; faster in closed loops, 1.1x to 1.7x | ... |
//
//   | case | `read` | `read` 16 at a time | `fs.promises.readFile` |
//   |---|---|---|---|
//   | One read of 200 MiB: event-loop stall | 109 to 221 ms | | 0.2 to 17 ms |
//   | 1,000 reads of 3 MB left to settle: peak | Node.js and Bun 1,842 to 2,154 MiB; Deno 4,125 to 4,987 MiB | ... |
//
// In Performance a row names sizes and a peer, a column header the lines
// (Node.js 20 to 24, Node.js 22 and 26, Bun, Deno, every line, every Node.js
// line); a cell is clauses split by ";", each a word ("faster", "slower",
// "on a par", "slower or on a par"), optionally "in bursts" or "in closed
// loops", then its ratios. "Faster" means above 1.00x in every run of every
// case the clause covers, "slower" below, "on a par" that the runs of each
// of those cases saw 1.00x between their ends, "slower or on a par" that no
// case was above 1.00x in every run. In Memory a row names a case and what
// is measured (peak, time to end, event-loop stall), a column header the
// contender; a cell is clauses split by ";", and a figure belongs to the
// lines named since the figure before it in its clause (as above, or
// "Node.js" for every Node.js line), to the lines of that figure where it
// names none, and to every line where its cell names none. A figure ("A to
// B" or "A", with x, ms, s or MiB) written with d decimals lies within a
// range whose ends, rounded to d decimals, hold it. Outside these two tables
// the README quotes no ratio and no time at all.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const root = path.join(__dirname, '..', '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const results = fs.readFileSync(path.join(root, 'bench', 'RESULTS.md'), 'utf8');

const NUMBER = String.raw`\d[\d,]*(?:\.\d+)?`;
const FIGURE = new RegExp(String.raw`(${NUMBER})(?: ?(x|ms|s|MiB))?(?: to (${NUMBER}))? ?(x|ms|s|MiB)\b`, 'g');
const LINE = /Node\.js (\d+(?:(?:, | and | to )\d+)*)|every Node\.js line|every line|Node\.js|\bBun\b|\bDeno\b/g;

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

// The Markdown tables of `markdown` outside its code: header and body rows
// as arrays of cells, and the text without them.
function tablesOf(markdown) {
  const tables = [];
  const rest = [];
  const lines = withoutCode(markdown).split('\n');
  const cells = (row) => row.split('|').slice(1, -1).map((cell) => cell.trim());
  for (let i = 0; i < lines.length; i++) {
    if (!lines[i].startsWith('|')) {
      rest.push(lines[i]);
      continue;
    }
    const block = [];
    for (; i < lines.length && lines[i].startsWith('|'); i++) block.push(lines[i]);
    i--;
    tables.push({ header: cells(block[0]), rows: block.slice(2).map(cells) });
  }
  return { tables, rest: rest.join('\n') };
}

// The lines a mention names, as RESULTS.md's ids.
function mentioned(match, lines) {
  if (match[0] === 'every line') return lines;
  if (match[0] === 'every Node.js line' || match[0] === 'Node.js') return lines.filter((l) => l.startsWith('node'));
  if (match[0] === 'Bun' || match[0] === 'Deno') return [match[0].toLowerCase()];
  const majors = lines.filter((l) => l.startsWith('node')).map((l) => Number(l.slice(4)));
  return match[1].replace(/ and /g, ', ').split(', ').flatMap((part) => {
    const span = /^(\d+) to (\d+)$/.exec(part);
    const named = span ? majors.filter((m) => m >= Number(span[1]) && m <= Number(span[2])) : [Number(part)];
    for (const major of named) assert.ok(majors.includes(major), `Node.js ${major} is no line of RESULTS.md`);
    return named.map((major) => `node${major}`);
  });
}

// A figure as its text, its unit (s as ms) and its values with their decimals.
function figureOf(match) {
  const unit = match[4];
  const scale = unit === 's' ? 1000 : 1;
  const values = [match[1], match[3]].filter(Boolean)
    .map((text) => ({ text, value: num(text) * scale, digits: unit === 's' ? decimals(text) - 3 : decimals(text) }));
  return { text: match[0], unit: unit === 's' ? 'ms' : unit, values };
}

// Every number of a cell must be part of a figure or of a line's name, so
// that none escapes the checks in a shape they do not read.
function assertOnlyFigures(cell, where) {
  const left = cell.replace(FIGURE, '').replace(LINE, '');
  assert.doesNotMatch(left, /\d/, `${where}: "${cell}" holds a number in no shape this test reads`);
}

// Each figure of a cell, with the lines it belongs to: those named since the
// figure before it in its clause, else those of that figure, else every line
// where the cell names none.
function figures(cell, lines) {
  const out = [];
  const namesNone = [...cell.matchAll(LINE)].length === 0;
  for (const clause of cell.split(';')) {
    let from = 0;
    let current = namesNone ? lines : null;
    for (const match of clause.matchAll(FIGURE)) {
      const named = [...clause.slice(from, match.index).matchAll(LINE)].flatMap((m) => mentioned(m, lines));
      if (named.length > 0) current = [...new Set(named)];
      assert.ok(current, `"${match[0]}" names no line before it: ${clause}`);
      out.push({ ...figureOf(match), lines: current });
      from = match.index + match[0].length;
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

const SIZES = /^\d+ (?:KiB|MiB)(?: and \d+ (?:KiB|MiB))*$/;
const PEERS = { '`fs.promises.readFile`': 'fs.promises.readFile', 'the guard': 'hand-written guard' };
// What each word claims of every run of every case a clause covers, as a
// test of the ranges of those cases.
const WORDS = {
  faster: (ranges) => ranges.every((r) => r[0] > 1),
  slower: (ranges) => ranges.every((r) => r[1] < 1),
  'on a par': (ranges) => ranges.every((r) => r[0] <= 1 && r[1] >= 1),
  'slower or on a par': (ranges) => ranges.every((r) => r[0] <= 1),
};
const CLAUSE = /^(faster|slower or on a par|slower|on a par)(?: in (bursts|closed loops))?, (.+)$/;

// The lines a column header names, and nothing else.
function columnLines(header, lines, where) {
  assert.strictEqual(header.replace(LINE, '').replace(/,|\band\b/g, '').trim(), '', `${where}: "${header}" is not lines`);
  const named = [...header.matchAll(LINE)].flatMap((m) => mentioned(m, lines));
  assert.ok(named.length > 0, `${where}: "${header}" names no line`);
  return [...new Set(named)];
}

function checkSpeed({ header, rows }, held) {
  assert.deepStrictEqual(header.slice(0, 2), ['size', 'against'], 'Performance: a table of size, against, then lines');
  const columns = header.slice(2).map((h) => columnLines(h, held.lines, 'Performance'));
  let checked = 0;
  for (const [size, peer, ...cells] of rows) {
    assert.match(size, SIZES, `Performance: "${size}" names no sizes`);
    assert.ok(PEERS[peer], `Performance: "${peer}" is no peer RESULTS.md measures`);
    const sizes = [...size.matchAll(/\d+ (?:KiB|MiB)/g)].map((s) => s[0]);
    assert.strictEqual(cells.length, columns.length, `Performance, ${size} against ${peer}: a cell per column`);
    cells.forEach((cell, i) => {
      const where = `Performance, ${size} against ${peer}, ${header[i + 2]}`;
      assert.doesNotMatch(cell, LINE, `${where}: the column names the lines, not the cell`);
      assertOnlyFigures(cell, where);
      for (const clause of cell.split(';').map((c) => c.trim())) {
        const m = CLAUSE.exec(clause);
        assert.ok(m, `${where}: "${clause}" is not a word, a mode maybe, and ratios`);
        const modes = m[2] ? [m[2] === 'bursts' ? 'bursts' : 'loop'] : ['bursts', 'loop'];
        const cases = held.cases.filter((name) => sizes.some((s) => name.startsWith(`${s} `)) &&
          modes.some((mode) => name.includes(` ${mode} `)));
        assert.strictEqual(cases.length, sizes.length * modes.length, `${where}: cases ${cases}`);
        const found = [...m[3].matchAll(FIGURE)].map(figureOf);
        assert.ok(found.length > 0 && m[3].replace(FIGURE, '').replace(/,|\band\b/g, '').trim() === '',
          `${where}: "${m[3]}" is not ratios`);
        for (const figure of found) {
          assert.strictEqual(figure.unit, 'x', `${where}: "${figure.text}" is not a ratio`);
          const keys = cases.flatMap((name) => columns[i].map((line) => `speed|${name}|${line}|${PEERS[peer]}`));
          const ranges = assertWithin(figure, keys, held.ranges, where);
          assert.ok(WORDS[m[1]](ranges), `${where}: "${m[1]}" did not hold in every run: ${clause}`);
          checked++;
        }
      }
    });
  }
  return checked;
}

// The memory cases the README may quote, what it may say of each, and which
// column of RESULTS.md each unit of that names.
const MEMORY_CASES = [
  [/^One read of 200 MiB$/, 'one', {
    peak: { MiB: 'peak RSS above baseline', x: 'x file size' },
    'event-loop stall': { ms: 'longest event-loop stall' },
  }],
  [/^1,000 reads of 3 MB left to settle$/, 'many', {
    peak: { MiB: 'settled: peak' },
    time: { ms: 'settled: time' },
  }],
  [/^1,000 reads of 3 MB cut short$/, 'many', {
    peak: { MiB: 'process.exit(): peak' },
    'time to end': { ms: 'process.exit(): time to end' },
  }],
];
const CONTENDERS = { '`read`': 'read', '`read` 16 at a time': 'read, 16 at a time',
  '`fs.promises.readFile`': 'fs.promises.readFile' };

function checkMemory({ header, rows }, held) {
  assert.strictEqual(header[0], 'case', 'Memory: a table of case, then contenders');
  const contenders = header.slice(1).map((h) => {
    assert.ok(CONTENDERS[h], `Memory: "${h}" is no contender RESULTS.md measures`);
    return CONTENDERS[h];
  });
  let checked = 0;
  for (const [label, ...cells] of rows) {
    const m = /^(.+): (.+)$/.exec(label);
    const known = m && MEMORY_CASES.find(([pattern]) => pattern.test(m[1]));
    assert.ok(known && known[2][m[2]], `Memory: "${label}" names no case and measure that RESULTS.md holds`);
    const [, table, measures] = known;
    const columns = measures[m[2]];
    cells.forEach((cell, i) => {
      const where = `Memory, ${label}, ${header[i + 1]}`;
      assertOnlyFigures(cell, where);
      for (const figure of figures(cell, held.lines)) {
        const column = columns[figure.unit];
        assert.ok(column, `${where}: "${figure.text}": no ${m[2]} in ${figure.unit} is measured there`);
        assertWithin(figure, figure.lines.map((line) => `${table}|${line}|${contenders[i]}|${column}`),
          held.ranges, where);
        checked++;
      }
    });
  }
  return checked;
}

test('every figure the README quotes from the bench lies within the ranges of bench/RESULTS.md', () => {
  const held = resultRanges();
  const performance = section('Performance');
  const memory = section('Memory');
  const says = /\b(\d+) runs\b/.exec(withoutCode(performance));
  assert.ok(says, 'Performance says over how many runs its figures held');
  assert.strictEqual(Number(says[1]), held.runs, 'Performance names the runs of RESULTS.md');
  for (const [name, text, check] of [['Performance', performance, checkSpeed], ['Memory', memory, checkMemory]]) {
    const { tables, rest } = tablesOf(text);
    assert.ok(tables.length > 0, `${name} has a table of figures`);
    let checked = 0;
    for (const table of tables) checked += check(table, held);
    assert.ok(checked > 0, `${name} quotes no figure`);
    // No figure outside the tables, where this test would not see it: sizes
    // (200 MiB) and 1.00x, the line between faster and slower, are none.
    assert.deepStrictEqual([...rest.matchAll(FIGURE)].map((f) => f[0]).filter((f) => !/^(\d+ MiB|1\.00x)$/.test(f)),
      [], `${name}: figures outside its table`);
  }
});

test('outside Performance and Memory the README quotes no ratio or time of its own', () => {
  const rest = withoutCode(readme.replace(section('Performance'), '').replace(section('Memory'), ''));
  assert.deepStrictEqual([...rest.matchAll(/\b\d+(?:\.\d+)?(?: to \d+(?:\.\d+)?)? ?(?:x|ms)\b/g)].map((m) => m[0]), []);
});
