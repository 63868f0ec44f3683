'use strict';
// The package.json that users install, made from the repository's.
//
// The repository's manifest is the contributors': `npm install` runs its
// `prepare` (the CMake build), and its devDependencies are the build and
// test tools. It is also "private", so that npm refuses to publish it even
// when scripts are off (and the guard of its prepack with them). The
// published one keeps the package's own fields and drops all three, so
// installing it runs nothing and fetches nothing.

// Fields that make npm refuse to install a dependent project on a platform
// they do not name, before the loader can say why.
const PLATFORM_FIELDS = ['os', 'cpu', 'libc'];
const DEPENDENCY_FIELDS = ['dependencies', 'optionalDependencies',
  'bundleDependencies', 'bundledDependencies'];

function publishManifest(repositoryManifest) {
  const { scripts, devDependencies, private: contributorsOnly, ...manifest } = repositoryManifest;
  return manifest;
}

// What is wrong with a manifest for publishing, given the files the package
// holds; empty when nothing is.
function manifestProblems(manifest, files = []) {
  const problems = [];
  for (const field of PLATFORM_FIELDS) {
    if (field in manifest) problems.push(`has "${field}", so npm refuses dependents elsewhere`);
  }
  if (manifest.scripts && Object.keys(manifest.scripts).length > 0) {
    problems.push(`has scripts (${Object.keys(manifest.scripts).join(', ')})`);
  }
  if ('devDependencies' in manifest) problems.push('has devDependencies');
  if ('private' in manifest) problems.push('has "private", so npm refuses to publish it');
  for (const field of DEPENDENCY_FIELDS) {
    if (manifest[field] && Object.keys(manifest[field]).length > 0) problems.push(`has ${field}`);
  }
  // The types need @types/node, which a TypeScript project brings itself: a
  // peer that is optional is never installed by npm, and only the range "*"
  // can never conflict with the version the project has.
  for (const [name, range] of Object.entries(manifest.peerDependencies || {})) {
    const meta = (manifest.peerDependenciesMeta || {})[name];
    if (!meta || meta.optional !== true) problems.push(`has the peer dependency ${name}, not optional`);
    else if (range !== '*') problems.push(`has the peer dependency ${name} with the range ${range}, not *`);
  }
  // npm runs `node-gyp rebuild` at install for a package holding binding.gyp.
  if (manifest.gypfile || files.includes('binding.gyp')) problems.push('would be built with node-gyp');
  return problems;
}

module.exports = { PLATFORM_FIELDS, publishManifest, manifestProblems };
