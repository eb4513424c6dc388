// Runs a documented command that serves until it is stopped (a host that prints a link, say):
// `node run_until.mjs <regex> <command line>` runs the line with bash in a process group of its
// own, prints what it writes, and once its output matches the regex stops the group with SIGTERM
// and waits for it. Exits with 0 then, or with 1 when the command ends first or has not matched
// within 15 minutes (a bound for a failing run, which a first build may need). A bounded wait on
// the output, never a pause.
import {spawn} from 'node:child_process';

const [pattern, line] = process.argv.slice(2);
if (!line) {
  console.error('usage: node run_until.mjs <regex> <command line>');
  process.exit(2);
}
const wanted = new RegExp(pattern);
const child = spawn('bash', ['-c', line], {detached: true, stdio: ['pipe', 'pipe', 'pipe']});
let output = '';
let matched = false;
const bound = setTimeout(() => {
  console.log(`${output}\nrun_until: no '${pattern}' within 15 minutes from: ${line}`);
  process.kill(-child.pid, 'SIGKILL');
  process.exit(1);
}, 15 * 60 * 1000);
const take = (chunk) => {
  output += chunk;
  if (!matched && wanted.test(output)) {
    matched = true;
    process.kill(-child.pid, 'SIGTERM');
  }
};
child.stdout.setEncoding('utf8').on('data', take);
child.stderr.setEncoding('utf8').on('data', take);
child.on('close', (code, signal) => {
  clearTimeout(bound);
  console.log(output);
  if (!matched) {
    console.log(`run_until: ended (${code ?? signal}) before printing '${pattern}': ${line}`);
    process.exit(1);
  }
  console.log(`run_until: '${pattern}' seen, stopped: ${line}`);
});
