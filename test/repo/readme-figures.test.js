'use strict';
// The README gives the bench's findings in words, in one table of its
// Performance section, and every word must have held in every run that
// bench/RESULTS.md spans (`npm run bench -- --runs N --memory --results`):
//
//   | size | against | Node.js 20 to 24 | Node.js 26 | Bun | Deno |
//   |---|---|---|---|---|---|
//   | 3 KB to 50 KB | `fs.promises.readFile` | faster, typically 3x | slower in bursts; on a par in closed loops | ... |
//
// A row names sizes ("A", "A and B", "A, B and C" or "A to B", each a size
// RESULTS.md measures) and a peer; a column header names lines (Node.js 20 to
// 24, Node.js 22 and 26, Bun, Deno, every Node.js line, every line). A cell is
// clauses split by ";", each a word, optionally "in bursts" or "in closed
// loops", and at most one typical ratio in the cell. The word must hold of
// every case the clause covers (each size, each mode, each line of the
// column), by RESULTS.md's range of read()'s calls per second over the
// peer's: "faster" means every run above 1.00x, "slower" every run below,
// "on a par" neither; "faster or on a par" that no case was below in every
// run, "slower or on a par" that none was above in every run. A typical
// ratio lies within the union of those ranges. Anywhere else the
// README quotes no ratio and no time, which this test could not check.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const root = path.join(__dirname, '..', '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const results = fs.readFileSync(path.join(root, 'bench', 'RESULTS.md'), 'utf8');

const SIZE = String.raw`\d+ (?:KB|MB|KiB|MiB)`;
const LINE = /Node\.js (\d+(?:(?:, | and | to )\d+)*)|every Node\.js line|every line|\bBun\b|\bDeno\b/g;
const PEERS = { '`fs.promises.readFile`': 'fs.promises.readFile', 'the guard': 'hand-written guard' };
const WORD = /^(faster or on a par|slower or on a par|faster|slower|on a par)(?: in (bursts|closed loops))?(?:, typically (\d+(?:\.\d+)?)x)?$/;
// A ratio or a time, in any of the shapes a sentence might give one.
const QUOTED = /\b\d+(?:\.\d+)?(?:(?:-| to )\d+(?:\.\d+)?)? ?(?:x|ms|s|µs)\b/g;

const withoutCode = (markdown) => markdown.replace(/^```[^]*?^```$/gm, '');
const cellsOf = (row) => row.split('|').slice(1, -1).map((cell) => cell.trim());

// "0.86-1.30x" or "1.02x" as [low, high].
function parseRange(text) {
  const m = /^(\d+(?:\.\d+)?)(?:-(\d+(?:\.\d+)?))?x$/.exec(text.trim());
  assert.ok(m, `RESULTS.md: no range in "${text}"`);
  return [Number(m[1]), Number(m[2] ?? m[1])];
}

function lineId(name) {
  const m = /^(Node|Bun|Deno) (\d+)/.exec(name);
  assert.ok(m, `RESULTS.md: a line named "${name}"`);
  return m[1] === 'Node' ? `node${m[2]}` : m[1].toLowerCase();
}

// RESULTS.md's runs, lines, sizes in order, and the range of every case by
// "size|mode|line|peer".
function held() {
  const runs = /^# Benchmark: (\d+) runs?$/m.exec(results);
  assert.ok(runs, 'RESULTS.md names its number of runs in its title');
  const heading = '\n### Summary: read() against fs.promises.readFile / against the hand-written guard\n';
  const at = results.indexOf(heading);
  assert.ok(at >= 0, 'RESULTS.md has the summary of read() against its peers');
  const rows = results.slice(at + heading.length).trim().split('\n');
  const end = rows.findIndex((row) => !row.startsWith('|'));
  const [header, , ...body] = rows.slice(0, end < 0 ? rows.length : end).map(cellsOf);
  const lines = header.slice(1).map(lineId);
  const ranges = new Map();
  const sizes = [];
  for (const [name, ...cells] of body) {
    const m = new RegExp(`^(${SIZE}) (bursts|loop) x\\d+$`).exec(name);
    assert.ok(m, `RESULTS.md: a case named "${name}"`);
    if (!sizes.includes(m[1])) sizes.push(m[1]);
    cells.forEach((cell, i) => {
      const [fsCell, guardCell] = cell.split(' / ');
      ranges.set(`${m[1]}|${m[2]}|${lines[i]}|fs.promises.readFile`, parseRange(fsCell));
      ranges.set(`${m[1]}|${m[2]}|${lines[i]}|hand-written guard`, parseRange(guardCell));
    });
  }
  return { runs: Number(runs[1]), lines, sizes, ranges };
}

function section(title) {
  const at = readme.indexOf(`\n## ${title}\n`);
  assert.ok(at >= 0, `the README has no "## ${title}"`);
  const rest = readme.slice(at + 1);
  const end = rest.indexOf('\n## ');
  return end < 0 ? rest : rest.slice(0, end);
}

// The lines a column header names, as RESULTS.md's ids.
function columnLines(header, lines) {
  assert.strictEqual(header.replace(LINE, '').replace(/,|\band\b/g, '').trim(), '', `"${header}" is not lines`);
  const majors = lines.filter((l) => l.startsWith('node')).map((l) => Number(l.slice(4)));
  const named = [...header.matchAll(LINE)].flatMap((m) => {
    if (m[0] === 'every line') return lines;
    if (m[0] === 'every Node.js line') return lines.filter((l) => l.startsWith('node'));
    if (!m[1]) return [m[0].toLowerCase()];
    return m[1].replace(/ and /g, ', ').split(', ').flatMap((part) => {
      const span = /^(\d+) to (\d+)$/.exec(part);
      const chosen = span ? majors.filter((n) => n >= Number(span[1]) && n <= Number(span[2])) : [Number(part)];
      assert.ok(chosen.length > 0 && chosen.every((n) => majors.includes(n)), `"${header}": no such line in RESULTS.md`);
      return chosen.map((n) => `node${n}`);
    });
  });
  for (const line of named) assert.ok(lines.includes(line), `"${header}": ${line} is no line of RESULTS.md`);
  return [...new Set(named)];
}

// The sizes a row names, in RESULTS.md's order: one, a list, or a span.
function rowSizes(text, sizes) {
  const span = new RegExp(`^(${SIZE}) to (${SIZE})$`).exec(text);
  if (span) {
    const [from, to] = [sizes.indexOf(span[1]), sizes.indexOf(span[2])];
    assert.ok(from >= 0 && to > from, `"${text}": a span of sizes RESULTS.md measures, smaller first`);
    return sizes.slice(from, to + 1);
  }
  assert.match(text, new RegExp(`^${SIZE}(?:(?:, | and )${SIZE})*$`), `"${text}" names no sizes`);
  const named = text.replace(/ and /g, ', ').split(', ');
  for (const size of named) assert.ok(sizes.includes(size), `"${text}": RESULTS.md measures no ${size}`);
  return named;
}

const VERDICT = {
  faster: (r) => r[0] > 1,
  slower: (r) => r[1] < 1,
  'on a par': (r) => r[0] <= 1 && r[1] >= 1,
  'faster or on a par': (r) => r[1] >= 1,
  'slower or on a par': (r) => r[0] <= 1,
};

// Each claim of a words table, checked against RESULTS.md: the number of
// clauses checked.
function checkWords({ header, rows }, facts) {
  assert.deepStrictEqual(header.slice(0, 2), ['size', 'against'], 'Performance: a table of size, against, then lines');
  const columns = header.slice(2).map((h) => columnLines(h, facts.lines));
  let checked = 0;
  for (const [sizeCell, peer, ...cells] of rows) {
    assert.ok(PEERS[peer], `Performance: "${peer}" is no peer RESULTS.md sums up`);
    const sizes = rowSizes(sizeCell, facts.sizes);
    assert.strictEqual(cells.length, columns.length, `Performance, ${sizeCell} against ${peer}: a cell per column`);
    cells.forEach((cell, i) => {
      const where = `Performance, ${sizeCell} against ${peer}, ${header[i + 2]}`;
      assert.ok(cell.split(/\d+(?:\.\d+)?x/).length <= 2, `${where}: at most one typical ratio in "${cell}"`);
      for (const clause of cell.split(';').map((c) => c.trim())) {
        const m = WORD.exec(clause);
        assert.ok(m, `${where}: "${clause}" is not a word, a mode maybe, and a typical ratio maybe`);
        const modes = m[2] ? [m[2] === 'bursts' ? 'bursts' : 'loop'] : ['bursts', 'loop'];
        const ranges = sizes.flatMap((size) => modes.flatMap((mode) => columns[i].map((line) => {
          const key = `${size}|${mode}|${line}|${PEERS[peer]}`;
          assert.ok(facts.ranges.has(key), `${where}: RESULTS.md has no range for ${key}`);
          return [key, facts.ranges.get(key)];
        })));
        for (const [key, range] of ranges) {
          assert.ok(VERDICT[m[1]](range), `${where}: "${m[1]}" did not hold in every run of ${key}: ${range.join('-')}x`);
        }
        if (m[3]) {
          const typical = Number(m[3]);
          const digits = (m[3].split('.')[1] || '').length;
          const low = Math.min(...ranges.map(([, r]) => r[0]));
          const high = Math.max(...ranges.map(([, r]) => r[1]));
          assert.ok(Number(low.toFixed(digits)) <= typical && typical <= Number(high.toFixed(digits)),
            `${where}: ${m[3]}x lies outside ${low}-${high}x, what RESULTS.md holds for it`);
        }
        checked++;
      }
    });
  }
  return checked;
}

// The Markdown tables of `markdown` outside its code, and its text without them.
function tablesOf(markdown) {
  const tables = [];
  const rest = [];
  const lines = withoutCode(markdown).split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (!lines[i].startsWith('|')) {
      rest.push(lines[i]);
      continue;
    }
    const block = [];
    for (; i < lines.length && lines[i].startsWith('|'); i++) block.push(lines[i]);
    i--;
    tables.push({ header: cellsOf(block[0]), rows: block.slice(2).map(cellsOf) });
  }
  return { tables, rest: rest.join('\n') };
}

test('each word the README gives for a size and runtime held in every run of bench/RESULTS.md', () => {
  const facts = held();
  const performance = section('Performance');
  const says = /\b(\d+) runs\b/.exec(withoutCode(performance));
  assert.ok(says, 'Performance says over how many runs its words held');
  assert.strictEqual(Number(says[1]), facts.runs, 'Performance names the runs of RESULTS.md');
  const { tables, rest } = tablesOf(performance);
  assert.strictEqual(tables.length, 1, 'Performance has one table of words');
  assert.ok(checkWords(tables[0], facts) > 0, 'Performance says nothing of the bench');
  // 1.00x is the line between faster and slower, not a figure of the bench.
  assert.deepStrictEqual([...rest.matchAll(QUOTED)].map((f) => f[0]).filter((f) => f !== '1.00x'), [],
    'Performance: ratios or times outside its table');
});

test('outside the words of Performance the README quotes no ratio or time', () => {
  const performance = section('Performance');
  const rest = withoutCode(readme.replace(performance, tablesOf(performance).rest));
  assert.deepStrictEqual([...rest.matchAll(QUOTED)].map((m) => m[0]).filter((f) => f !== '1.00x'), []);
});
