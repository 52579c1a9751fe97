#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need,
# when any of them is missing. Safe to run again.
set -euo pipefail
pkgs=(build-essential cmake pkg-config git python3
      libsqlite3-dev sqlite3 libpcre2-dev libcjson-dev libuv1-dev
      libssl-dev zlib1g-dev libyara-dev yara libcurl4-openssl-dev openssl
      libhyperscan-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev time
      openjdk-17-jdk-headless librdkafka-dev
      # The manual pages' test renders them (tests/e2e/test_man_pages.py).
      groff-base man-db
      # The fuzz targets (tests/fuzz): clang, and the libFuzzer runtime that
      # -fsanitize=fuzzer links (libclang_rt.fuzzer, in libclang-rt-14-dev).
      clang libclang-rt-14-dev
      # The Java server corpus (tests/e2e/test_corpus_java.py): Tomcat 10.1
      # with its examples and manager, Jetty 9.4, the Spring MVC 4.3 jars
      # and what they need, ASM for the test's Java agent. The tests run
      # them in their own directories, never as the system services.
      tomcat10 tomcat10-examples tomcat10-admin jetty9
      libspring-core-java libspring-beans-java libspring-context-java
      libspring-expression-java libspring-aop-java libspring-web-java
      libspring-web-servlet-java libcommons-logging-java libaopalliance-java
      libservlet-api-java libasm-java
      # The clean server corpus (tests/e2e/test_corpus_clean.py), run the
      # same way: nginx with PHP-FPM, PostgreSQL, Redis, OpenSSH, node.
      nginx php8.2-fpm postgresql redis-server openssh-server nodejs
      # The package and the service (tests/e2e/test_package.py,
      # test_service_units.py, test_service_nspawn.py): CPack's dependency
      # list, systemd-analyze, a Debian root to install into and boot.
      dpkg-dev systemd debootstrap systemd-container
      # The switch cycles under memcheck (tests/e2e/test_soak.py, bench/soak).
      valgrind)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
