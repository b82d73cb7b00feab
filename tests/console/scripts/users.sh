id
su nobody -c id
su admin -c id
su nobody -c 'exit 7'
