# The connection pool, and the opening of the application database with
# everything around it (erase on start, encryption status, the backend
# service's database key, the start-up step and its commands).
kestro_module(db_pool
  SOURCES pool.cpp vault_damage.cpp
  DEPS kestro::db kestro::base)

kestro_test(db_pool_test
  SOURCES pool_test.cpp vault_damage_test.cpp
  DEPS kestro::db_pool kestro::test_db)

kestro_module(db_store
  SOURCES erase.cpp open_db.cpp db_startup.cpp backend_db_key.cpp
  DEPS kestro::db_pool kestro::shell kestro::platform kestro::identity
  PRIVATE_DEPS kestro::text kestro::sqlcipher fmt::fmt ${CMAKE_DL_LIBS})

kestro_test(db_store_test
  SOURCES open_db_test.cpp erase_test.cpp backend_db_key_test.cpp
  DEPS kestro::db_store kestro::platform_fake kestro::test_db kestro::text OpenSSL::Crypto kestro::sqlcipher)

# Starts the built program; needs a session bus with an unlocked keyring
# (scripts/with-keyring.sh). About forty sanitized starts, each deriving the
# vault key: minutes on a busy or two-core machine.
kestro_test(db_invoke_test
  SOURCES db_invoke_test.cpp
  DEPS kestro::db_store
  TIMEOUT 900)
if(TARGET db_invoke_test)
  add_dependencies(db_invoke_test kestro_desktop)
endif()
