// Checks Kubernetes manifests offline against the Kubernetes API schemas
// that the npm package kubernetes-models carries (Kubernetes 1.27):
//  1. every document is validated with the package's schema validators
//     (types, required fields, enumerations, formats);
//  2. the documents are type-checked with TypeScript against the package's
//     type declarations, which rejects fields the API does not have (the
//     validators accept unknown fields; the API server would not).
// Usage: node check_kubernetes.js TOOLS_DIR FILE...
// Prints one line per problem and exits 1 when there is any.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const [toolsDir, ...files] = process.argv.slice(2);
if (!toolsDir || files.length === 0) {
  console.error('usage: check_kubernetes.js TOOLS_DIR FILE...');
  process.exit(2);
}
const modules = path.resolve(toolsDir, 'node_modules');
const yaml = require(path.join(modules, 'js-yaml'));

// The module of kubernetes-models that holds an apiVersion's kinds:
// "apps/v1" -> "kubernetes-models/apps/v1", "v1" -> "kubernetes-models/v1".
function modelModule(apiVersion) {
  if (typeof apiVersion !== 'string' || !/^([a-z0-9.-]+\/)?v[0-9a-z]+$/.test(apiVersion)) return null;
  return 'kubernetes-models/' + apiVersion;
}

const problems = [];
const typed = [];
for (const file of files) {
  let docs;
  try {
    docs = yaml.loadAll(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    problems.push(`${file}: not YAML: ${e.message}`);
    continue;
  }
  docs.forEach((doc, i) => {
    if (doc === null || doc === undefined) return;
    const where = `${file} (document ${i + 1}, ${doc.kind || '?'} ${doc.metadata && doc.metadata.name})`;
    const mod = modelModule(doc.apiVersion);
    let Model;
    try {
      Model = mod && require(path.join(modules, mod))[doc.kind];
    } catch (e) {
      Model = undefined;
    }
    if (!Model) {
      problems.push(`${where}: unknown apiVersion/kind ${doc.apiVersion}/${doc.kind}`);
      return;
    }
    try {
      new Model(doc).validate();
    } catch (e) {
      problems.push(`${where}: ${e.message}`);
    }
    typed.push({ where, mod, kind: doc.kind, doc });
  });
}

if (typed.length > 0) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'check-kubernetes-'));
  try {
    const lines = [];
    const origins = [];
    typed.forEach((t, i) => {
      lines.push(`import { ${t.kind} as M${i} } from ${JSON.stringify(t.mod)};`);
    });
    let line = lines.length + 1;
    typed.forEach((t, i) => {
      // The model sets apiVersion and kind itself; they were checked above.
      const { apiVersion, kind, ...rest } = t.doc;
      const text = `new M${i}(${JSON.stringify(rest, null, 1)});`;
      origins.push([line, t.where]);
      lines.push(text);
      line += text.split('\n').length;
    });
    fs.writeFileSync(path.join(dir, 'manifests.ts'), lines.join('\n') + '\n');
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, module: 'commonjs', moduleResolution: 'node', target: 'es2020',
        types: [], baseUrl: '.', paths: { '*': [modules + '/*'] },
      },
      files: ['manifests.ts'],
    }));
    try {
      execFileSync(process.execPath, [path.join(modules, 'typescript/bin/tsc'), '-p', dir],
                   { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (e) {
      const out = String(e.stdout || '') + String(e.stderr || '');
      for (const line of out.split('\n').filter((l) => l.trim() !== '')) {
        const m = /manifests\.ts\((\d+),\d+\): (.*)$/.exec(line);
        if (!m) {
          problems.push(line);
          continue;
        }
        let origin = '?';
        for (const [start, where] of origins) if (Number(m[1]) >= start) origin = where;
        problems.push(`${origin}: ${m[2]}`);
      }
      if (out.trim() === '') problems.push(`type check failed: ${e.message}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

for (const p of problems) console.log(p);
console.log(problems.length === 0 ? `${typed.length} documents valid` : `${problems.length} problems`);
process.exit(problems.length === 0 ? 0 : 1);
