'use strict';
// The codes in index.d.ts are exactly those the package produces: the
// messages and `code` of read()'s Errors are the literals the reader's
// header declares, each used by the module's sources, and the codes of the
// loader's Errors are LOAD_CODES, each of which loading can throw. A code
// the types lose makes correct TypeScript stop compiling; one they keep
// after the package stops producing it promises a case that never comes.
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { test } = require('node:test');
const ts = require('typescript');

const { loadBinding, LOAD_CODES } = require('../../loader');
const { readerLiterals } = require('../fixtures');

const root = path.join(__dirname, '..', '..');

// The string literals of each type in index.d.ts that is a union of them
// or holds one in a property: { VoskelErrorCode: [...], 'VoskelError.code': [...] }.
function typeLiterals() {
  const file = path.join(root, 'index.d.ts');
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
  const literalsOf = (type) => {
    if (ts.isLiteralTypeNode(type) && ts.isStringLiteral(type.literal)) return [type.literal.text];
    if (ts.isUnionTypeNode(type)) return type.types.flatMap(literalsOf);
    return [];
  };
  const found = {};
  ts.forEachChild(source, (node) => {
    if (ts.isTypeAliasDeclaration(node)) found[node.name.text] = literalsOf(node.type);
    if (ts.isInterfaceDeclaration(node)) {
      for (const member of node.members) {
        if (ts.isPropertySignature(member) && member.type && literalsOf(member.type).length) {
          found[`${node.name.text}.${member.name.text}`] = literalsOf(member.type);
        }
      }
    }
  });
  return found;
}

const sorted = (list) => [...list].sort();

test('the types name every code of read() and no other', () => {
  const { failures, codes } = readerLiterals();
  assert.ok(failures.length > 0 && codes.length > 0, 'no literals found in the reader\'s header');
  const types = typeLiterals();
  assert.deepStrictEqual(sorted(types.VoskelErrorCode), sorted(failures), 'VoskelErrorCode');
  assert.deepStrictEqual(sorted(types['VoskelError.code']), sorted(codes), 'VoskelError.code');
  // Each literal the header declares is used by the module's sources.
  const header = fs.readFileSync(path.join(root, 'reader', 'read_execute.h'), 'utf8');
  const sources = ['addon', 'reader'].flatMap((dir) => fs.readdirSync(path.join(root, dir))
    .filter((name) => name.endsWith('.cpp')).map((name) => fs.readFileSync(path.join(root, dir, name), 'utf8')))
    .join('\n');
  for (const [, name, value] of header.matchAll(/^constexpr char (\w+)\[\] = "([^"]+)";$/gm)) {
    assert.match(sources, new RegExp(`\\b${name}\\b`), `${value} is declared and never used`);
  }
});

test('the types name every code that loading can throw and no other', () => {
  const types = typeLiterals();
  assert.deepStrictEqual(sorted(types.VoskelLoadErrorCode), sorted(Object.values(LOAD_CODES)), 'VoskelLoadErrorCode');
  // Each one is thrown: a platform without a module, and a module missing.
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-types-'));
  try {
    const thrown = [{ platform: 'win32', arch: 'ia32', dir: empty }, { platform: 'linux', arch: 'x64', libc: 'glibc', dir: empty }]
      .map((where) => {
        try {
          loadBinding(where);
        } catch (err) {
          return err.code;
        }
        return null;
      });
    assert.deepStrictEqual(sorted(thrown), sorted(Object.values(LOAD_CODES)));
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
});
