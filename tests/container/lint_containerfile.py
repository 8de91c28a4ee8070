#!/usr/bin/env python3
"""Checks a Containerfile without building it, for the faults that would
only show in a full image build: instructions, stages and build arguments
that do not resolve, files copied from the context that are missing or
left out by .dockerignore, scripts run that do not exist, and the
project's own rules for the image (the stage "program" compiles only the
program, without tests, benchmarks or a usable default token, and makes
every file the runtime stage takes from it, as the folder that
scripts/build-image.sh puts in its place does).

  lint_containerfile.py SOURCE_DIR [CONTAINERFILE]

Prints one line per problem and "N problems"; exits 1 when there is any."""
import fnmatch
import os
import re
import shlex
import sys

INSTRUCTIONS = {"FROM", "ARG", "RUN", "COPY", "ADD", "ENV", "WORKDIR", "USER", "EXPOSE", "LABEL",
                "STOPSIGNAL", "HEALTHCHECK", "ENTRYPOINT", "CMD", "VOLUME", "SHELL", "ONBUILD"}
# What the runtime stage takes from the program.
PROGRAM_FILES = ["/out/lib/pixtrand/pixtrand", "/out/lib/pixtrand/pixtrand-otlp.so",
                 "/out/runtime-packages"]


def instructions(text):
    """(line number, keyword, arguments) of each instruction."""
    out, buf, start = [], "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if not buf and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if buf and line.lstrip().startswith("#"):
            continue
        if not buf:
            start = number
        if line.endswith("\\"):
            buf += line[:-1] + " "
            continue
        buf += line
        keyword, _, args = buf.strip().partition(" ")
        out.append((start, keyword.upper(), args.strip()))
        buf = ""
    return out


def ignored(patterns, path):
    result = False
    for p in patterns:
        negate = p.startswith("!")
        p = p.lstrip("!").rstrip("/")
        parts = path.split("/")
        hit = any(fnmatch.fnmatch("/".join(parts[:i]), p) or
                  fnmatch.fnmatch("/".join(parts[:i]), "*/" + p.removeprefix("**/"))
                  for i in range(1, len(parts) + 1))
        if hit:
            result = not negate
    return result


def lint(source, containerfile):
    problems = []
    with open(containerfile) as f:
        steps = instructions(f.read())
    with open(os.path.join(source, ".dockerignore")) as f:
        ignore = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    with open(os.path.join(source, "scripts/build-image.sh")) as f:
        builder = f.read()
    # Build contexts that stand in for a stage of the same name, and the
    # files they hold ("$files/out/..." made by the script).
    contexts = set(re.findall(r"--build-context \"?([a-z0-9-]+)=", builder))
    context_files = {"/" + p for p in re.findall(r"\$files/(out/[\w./-]+?)\"", builder)}

    global_args, stages, stage_files = {}, [], {}
    stage = None
    for number, keyword, args in steps:
        where = f"line {number}"
        if keyword not in INSTRUCTIONS:
            problems.append(f"{where}: unknown instruction {keyword}")
            continue
        if keyword == "ARG" and stage is None:
            for item in shlex.split(args):
                name, _, value = item.partition("=")
                global_args[name] = value
        elif keyword == "FROM":
            words = args.split()
            base = words[0]
            for ref in re.findall(r"\$\{?(\w+)\}?", base):
                if ref not in global_args:
                    problems.append(f"{where}: FROM uses ${ref}, which no ARG before the first FROM declares")
                else:
                    base = base.replace("${" + ref + "}", global_args[ref]).replace("$" + ref, global_args[ref])
            # A build argument that stands for a stage must name one by default.
            if "$" not in base and "$" in words[0] and "/" not in base and base != "scratch" and \
                    base not in [s for s, _ in stages]:
                problems.append(f"{where}: FROM {words[0]} names no earlier stage (default {base})")
            stage = words[2] if len(words) >= 3 and words[1].upper() == "AS" else f"#{len(stages)}"
            stages.append((stage, base))
            stage_files[stage] = set(stage_files.get(base, set()))
        elif keyword in ("COPY", "ADD"):
            words = shlex.split(args)
            source_from = None
            while words and words[0].startswith("--"):
                flag = words.pop(0)
                if flag.startswith("--from="):
                    source_from = flag.removeprefix("--from=")
            *srcs, dest = words
            if source_from is None:
                for src in srcs:
                    rel = src.lstrip("/").removeprefix("./").rstrip("/") or "."
                    if rel != "." and not os.path.exists(os.path.join(source, rel)):
                        problems.append(f"{where}: {src} is not in the build context")
                    elif rel != "." and ignored(ignore, rel):
                        problems.append(f"{where}: {src} is left out of the build context by .dockerignore")
            elif source_from in dict(stages):
                for src in srcs:
                    if not any(f == src or f.startswith(src.rstrip("/") + "/") for f in stage_files[source_from]):
                        problems.append(f"{where}: stage {source_from} makes no {src}")
            else:
                problems.append(f"{where}: COPY --from={source_from} names no earlier stage")
        elif keyword == "RUN":
            for script in re.findall(r"(?:bash|sh) (?:/src/)?(scripts/[\w.-]+)", args):
                if not os.path.exists(os.path.join(source, script)):
                    problems.append(f"{where}: runs {script}, which does not exist")
            for f in re.findall(r"(/out/[\w./-]+)", args):
                stage_files[stage].add(f.rstrip("/"))
            if "scripts/build.sh" in args:
                for flag in ("-DPIXTRAND_BUILD_TESTS=OFF", "-DPIXTRAND_BUILD_BENCH=OFF"):
                    if flag not in args:
                        problems.append(f"{where}: the image's build lacks {flag}")
                if not re.search(r"-DPIXTRAND_DEFAULT_AUTH_TOKEN=(\s|\"|$)", args):
                    problems.append(f"{where}: the image's build keeps a default token")
                if not re.search(r"scripts/build\.sh pixtrand(\s|$)", args):
                    problems.append(f"{where}: the image's build builds more than the program")

    # The program comes from the stage "program" or from the folder that
    # stands in for it: both hold every file the runtime stage takes.
    if "program" not in stage_files:
        problems.append("no stage \"program\"")
    if "program" not in contexts:
        problems.append("scripts/build-image.sh gives no build context \"program\"")
    for f in PROGRAM_FILES:
        if "program" in stage_files and f not in stage_files["program"]:
            problems.append(f"stage program does not make {f}")
        if "program" in contexts and f not in context_files:
            problems.append(f"the program folder of scripts/build-image.sh lacks {f}")
    return problems


def main():
    source = sys.argv[1]
    containerfile = sys.argv[2] if len(sys.argv) > 2 else os.path.join(source, "Containerfile")
    problems = lint(source, containerfile)
    for p in problems:
        print(p)
    print(f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
